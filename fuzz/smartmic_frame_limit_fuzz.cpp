// The phone's side of a WebSocket connection after the upgrade, as the frame
// limit layer and the WebSocket library read it. Input: a frame limit, a
// message limit and a read size, then the bytes the phone sends.
//  - The layer's scanner refuses exactly from the read that completes the
//    first frame header announcing more than the limit, however the bytes
//    are cut into reads, and stays refused.
//  - Through the whole stack no delivered message exceeds the message limit,
//    and nothing from the oversized frame or after it is ever delivered.
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "check.h"
#include "smartmic/frame_limit.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using quorril::smartmic::FrameLimitStream;
using quorril::smartmic::FrameScanner;

constexpr size_t kNever = std::numeric_limits<size_t>::max();

struct Reference {
  // Offset of the byte that completes the first oversized header, or kNever.
  size_t refused_at = kNever;
  // Payload bytes of the frames before that one (their whole announced size).
  uint64_t payload_before = 0;
};

// Frame headers read the plain way: the whole input at once, RFC 6455 section 5.2.
Reference reference(std::string_view bytes, uint64_t limit) {
  Reference r;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b1 = static_cast<uint8_t>(bytes[at + 1]);
    const bool masked = (b1 & 0x80) != 0;
    uint64_t length = b1 & 0x7F;
    size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    size_t header_end = at + 2 + extra;  // one past the last length byte
    if (header_end > bytes.size()) break;
    if (extra > 0) {
      length = 0;
      for (size_t i = at + 2; i < header_end; ++i) length = (length << 8) | uint8_t(bytes[i]);
    }
    if (length > limit) {
      r.refused_at = header_end - 1;
      break;
    }
    r.payload_before += length;
    const uint64_t rest = (masked ? 4 : 0) + length;
    if (rest > bytes.size() - header_end) break;
    at = header_end + static_cast<size_t>(rest);
  }
  return r;
}

void check_scanner(std::string_view bytes, uint64_t limit, size_t read_size, const Reference& ref) {
  FrameScanner scanner(limit);
  bool refused = false;
  for (size_t at = 0, n = 0; at < bytes.size(); at += n) {
    // Reads of varying size: read_size, then one byte, then read_size again.
    n = std::min(bytes.size() - at, ((at / read_size) % 2) ? size_t{1} : read_size);
    const bool ok = scanner.feed(reinterpret_cast<const uint8_t*>(bytes.data() + at), n);
    const bool should_refuse = ref.refused_at < at + n;
    FUZZ_CHECK(ok == !should_refuse);
    FUZZ_CHECK(!(refused && ok));
    refused = !ok;
  }
}

void check_stack(std::string_view bytes, uint64_t frame_limit, size_t message_limit,
                 size_t read_size, const Reference& ref) {
  asio::io_context io;
  beast::test::stream phone(io);
  websocket::stream<FrameLimitStream<beast::test::stream>> server(frame_limit, io);
  server.next_layer().next_layer().connect(phone);
  server.next_layer().next_layer().read_size(read_size);
  server.read_message_max(message_limit);
  phone.write_some(asio::buffer(bytes.data(), bytes.size()));
  phone.close();

  beast::http::request<beast::http::empty_body> upgrade{beast::http::verb::get, "/ws", 11};
  upgrade.set(beast::http::field::host, "127.0.0.1");
  upgrade.set(beast::http::field::upgrade, "websocket");
  upgrade.set(beast::http::field::connection, "Upgrade");
  upgrade.set(beast::http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  upgrade.set(beast::http::field::sec_websocket_version, "13");

  beast::flat_buffer message;
  uint64_t delivered = 0;
  size_t reads = 0;
  std::function<void(beast::error_code, size_t)> on_read = [&](beast::error_code ec, size_t n) {
    if (ec) return;
    FUZZ_CHECK(n <= message_limit);
    FUZZ_CHECK(message.size() == n);
    delivered += n;
    message.consume(n);
    FUZZ_CHECK(++reads <= bytes.size());  // every message costs the phone a header
    server.async_read(message, on_read);
  };
  server.async_accept(upgrade, [&](beast::error_code ec) {
    FUZZ_CHECK(!ec);
    server.async_read(message, on_read);
  });
  io.run();
  if (ref.refused_at != kNever) FUZZ_CHECK(delivered <= ref.payload_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t frame_limit = uint64_t{data[0]} * 4;
  const size_t message_limit = 1 + size_t{data[1]} * 8;
  const size_t read_size = 1 + data[2] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);
  const Reference ref = reference(bytes, frame_limit);
  check_scanner(bytes, frame_limit, read_size, ref);
  check_stack(bytes, frame_limit, message_limit, read_size, ref);
  return 0;
}
