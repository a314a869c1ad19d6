// A stream layer under the WebSocket that reads the phone's frame headers as
// the bytes pass and fails the read when one frame announces more payload
// than the limit. (The WebSocket library limits whole messages only.)
// Used by one connection's strand at a time, like the stream it wraps.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quorril::smartmic {

// Follows client-to-server frames byte by byte: two header bytes, the
// extended length, the masking key, then the payload it skips.
class FrameScanner {
 public:
  explicit FrameScanner(uint64_t limit) : limit_(limit) {}
  // False once a frame longer than the limit has been announced.
  bool feed(const uint8_t* data, size_t n);

 private:
  enum class Part { First, Second, Length, Mask, Payload };
  uint64_t limit_;
  Part part_ = Part::First;
  size_t need_ = 0;  // bytes left in the current part
  uint64_t length_ = 0;
  bool masked_ = false;
  bool failed_ = false;
};

template <class Next>
class FrameLimitStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit FrameLimitStream(uint64_t limit, Args&&... args)
      : next_(std::forward<Args>(args)...), scanner_(limit) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          next_.async_read_some(
              b, [this, b, h = std::move(h)](boost::system::error_code ec, std::size_t n) mutable {
                if (!ec && !scan(b, n)) ec = boost::beast::websocket::error::message_too_big;
                std::move(h)(ec, n);
              });
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class Buffers>
  bool scan(const Buffers& buffers, std::size_t n) {
    bool ok = true;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      std::size_t take = std::min(n, b.size());
      ok = scanner_.feed(static_cast<const uint8_t*>(b.data()), take) && ok;
      n -= take;
    }
    return ok;
  }

  Next next_;
  FrameScanner scanner_;
};

template <class Next>
void teardown(boost::beast::role_type role, FrameLimitStream<Next>& s,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitStream<Next>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorril::smartmic
