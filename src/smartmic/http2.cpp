/*
 * Serves HTTP/2 on one TLS connection: nghttp2 handles the protocol in memory while a coroutine
 * moves the bytes. Received bytes go into the session, whose callbacks gather method and path per
 * stream and call the router once a request ends. The loop then drains the session's output,
 * writes it and reads again. The callbacks run inside the session's receive and send calls and
 * share one Connection through the user pointer.
 */
#include "smartmic/http2.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>

namespace quorril::smartmic {
namespace {

namespace beast = boost::beast;
constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr size_t kMaxBody = 64 * 1024;

// One stream's request and its reply. `sent` is the offset up to which read_body has handed out
// the reply body.
struct Request {
  std::string method;
  std::string path;
  size_t body_bytes = 0;
  HttpReply reply;
  size_t sent = 0;
};

// `session` is a borrowed pointer; serve_http2 owns the session.
struct Connection {
  Router route;
  std::map<int32_t, Request> streams;
  nghttp2_session* session = nullptr;
};

// nghttp2 calls this again until the end flag is set, and `sent` carries the position between
// calls. With a 20,000-byte body and room for 16,384, the first call copies 16,384 and the second
// 3,616 and sets the flag.
ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                  uint32_t* data_flags, nghttp2_data_source*, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Request& r = it->second;
  size_t n = std::min(length, r.reply.body.size() - r.sent);
  std::memcpy(buf, r.reply.body.data() + r.sent, n);
  r.sent += n;
  if (r.sent == r.reply.body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// The result points into both strings without copying them, so they must outlive the submit call;
// a temporary would dangle.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

int respond(Connection& c, int32_t stream_id) {
  auto it = c.streams.find(stream_id);
  if (it == c.streams.end()) return 0;
  Request& r = it->second;
  // The reply is kept in the stream's entry because read_body sends its body later, after this
  // function has returned.
  r.reply = c.route(r.method, r.path);
  bool head = r.method == "HEAD";
  std::string status = std::to_string(r.reply.status);
  // Taken before the body is cleared for HEAD, so a HEAD reply announces the full length but sends
  // no content.
  std::string length = std::to_string(r.reply.body.size());
  std::vector<std::pair<std::string, std::string>> lowered;
  for (auto& [k, v] : r.reply.headers) {
    std::string name = k;
    // HTTP/2 requires lower-case field names, so "Content-Type" from the router becomes
    // "content-type".
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    lowered.emplace_back(std::move(name), v);
  }
  static const std::string kStatus = ":status", kLength = "content-length";
  std::vector<nghttp2_nv> nva;
  // The :status pseudo-header must come before all regular fields.
  nva.push_back(header(kStatus, status));
  // Runs only once `lowered` is complete; growing that vector afterwards could move the strings
  // these entries point into.
  for (auto& [k, v] : lowered) nva.push_back(header(k, v));
  nva.push_back(header(kLength, length));
  if (head) r.reply.body.clear();
  nghttp2_data_provider provider{};
  // Used only for a non-empty body; with no provider, nghttp2 ends the stream on the header frame
  // itself.
  provider.read_callback = read_body;
  // nghttp2 copies the header texts before this returns.
  return nghttp2_submit_response(c.session, stream_id, nva.data(), nva.size(),
                                 r.reply.body.empty() ? nullptr : &provider);
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  // Trailers have another category, so they don't reset the entry of a running request.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->streams[frame->hd.stream_id] = Request{};
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") it->second.method = v;
  if (n == ":path") it->second.path = v;
  return 0;
}

int on_data(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t*, size_t len,
            void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  it->second.body_bytes += len;
  // Request bodies are counted but not stored. Exactly 65,536 bytes pass; one more resets this
  // stream while the others go on.
  if (it->second.body_bytes > kMaxBody) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
  }
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  // The end flag sits on the header frame for a request without a body, otherwise on the last data
  // frame or on trailers.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    // A failure here makes nghttp2_session_mem_recv return an error, which ends the whole
    // connection, not just the stream.
    return respond(*c, frame->hd.stream_id) == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  // Frees the request and its reply body; this is why the other callbacks check that a stream is
  // still present.
  static_cast<Connection*>(user)->streams.erase(stream_id);
  return 0;
}

struct SessionFree {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};

}  // namespace

boost::asio::awaitable<void> serve_http2(TlsStream& stream, std::string opening, Router route) {
  // Declared before the session so that it is destroyed after it; the session holds its address as
  // user data.
  Connection c;
  c.route = std::move(route);
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) co_return;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksFree> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), on_close);
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new(&raw, callbacks.get(), &c) != 0) co_return;
  std::unique_ptr<nghttp2_session, SessionFree> session(raw);
  c.session = raw;

  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                       {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16 * 1024}};
  // Queued before anything is sent, because a server's first frame must be SETTINGS.
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, 2) != 0) co_return;
  // `opening` holds bytes already read from the connection, so it must be fed before anything from
  // the stream.
  if (nghttp2_session_mem_recv(raw, reinterpret_cast<const uint8_t*>(opening.data()),
                               opening.size()) < 0) {
    co_return;
  }
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(raw, &data);
      if (n < 0) co_return;
      if (n == 0) break;
      // Copied because nghttp2 keeps `data` valid only until the next send call; gathering the
      // pieces also saves writes.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      // The 30 seconds are set anew for each write and each read, so they limit a stall and not
      // the connection's total life.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(out), kUseTuple);
      if (ec) co_return;
      out.clear();
    }
    // Checked after the output is drained and written, so closing frames still reach the peer.
    if (!nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw)) break;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await stream.async_read_some(boost::asio::buffer(buf), kUseTuple);
    if (ec) co_return;
    if (nghttp2_session_mem_recv(raw, buf, n) < 0) co_return;
  }
  // A peer that never answers the TLS shutdown holds the connection for two seconds at most; the
  // result is ignored because the connection ends either way.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kUseTuple);
}

}  // namespace quorril::smartmic
