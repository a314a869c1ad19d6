// The HTTPS server of the phone: bind address, certificate, TLS, the routes
// with their security headers, HTTP/1.1 (Boost.Beast) and HTTP/2 (nghttp2)
// connections, and the "/ws" endpoint with its token and Origin checks.
//
// Threads: serve_smartmic runs on the server run's io_context, which several
// worker threads serve; each connection runs on a strand of its own, so the
// handlers of one connection never run at the same time. Blocking work (file
// reads, recordings) goes to the run's thread pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "smartmic/state.h"

namespace quorril::smartmic {

namespace asio = boost::asio;

inline constexpr const char* kServerTarget = "quorril_lib::smartmic::server";

// What every handler gets: the application handle, the shared state and the
// run's blocking workers.
struct SmartMicServerState {
  AppHandle app;
  std::shared_ptr<SmartMicState> state;
  asio::thread_pool* pool = nullptr;
  // The state's count of stop requests when this run was spawned.
  uint64_t stop_requests = 0;
};

// A reply of the router, shared by the HTTP/1.1 and HTTP/2 connections.
struct HttpReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// The reply for a request other than the WebSocket upgrade: the seven phone
// files, 405 with Allow for other methods on a known path, 404 otherwise,
// each with the two security headers. HEAD gets GET's headers without the
// body. `ws_over_h2` answers GET "/ws" on an HTTP/2 connection.
HttpReply route_request(const SmartMicServerState& st, std::string_view method,
                        std::string_view target, bool http2);

// One phone file: 403 for a name with "..", 404 "Not found" when missing,
// 500 when unreadable, else 200 with the content type.
HttpReply lookup_smartmic_asset(const AppHandle& app, std::string_view relative_name,
                                std::string_view content_type);

// Sets "x-frame-options: DENY" and "x-content-type-options: nosniff",
// replacing headers of the same names.
void add_security_headers(HttpReply& reply);

// Form-decoded query pairs; a later name wins. Nothing for a malformed
// percent escape.
std::optional<std::map<std::string, std::string>> decode_query(std::string_view query);

// The token of a handshake: the first non-empty comma-separated piece of the
// Sec-WebSocket-Protocol lines (lines with bytes outside tab and 0x20-0x7E
// skipped), else the query parameter "token" as it is.
std::optional<std::string> handshake_token(const std::vector<std::string>& protocol_lines,
                                           const std::map<std::string, std::string>& query);
// Whether the reply names the token as the chosen subprotocol.
bool offers_token_as_subprotocol(const std::vector<std::string>& protocol_lines,
                                 std::string_view token);
// Whether an Origin header value is this server's own page (https with the
// host and port the request was sent to). An absent Origin (a client that is
// not a browser) passes.
bool origin_is_own_page(std::optional<std::string_view> origin, std::string_view host);

// Chooses the listening address from the settings: relay mode 0.0.0.0, a
// configured address, or the detected one.
Result<std::string> choose_bind_address(const AppHandle& app);

// The server task: completes with success after a stop or a normal end,
// with the start or serving error otherwise.
asio::awaitable<Result<void>> serve_smartmic(SmartMicServerState st, uint16_t port);

}  // namespace quorril::smartmic
