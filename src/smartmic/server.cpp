/*
 * Runs the TLS listener behind the phone page and its WebSocket. serve_smartmic picks an address,
 * obtains a certificate, binds, then waits for a stop, while accept_loop hands each accepted
 * socket to its own serve_connection coroutine on a strand. The first decrypted bytes decide
 * between HTTP/2 and HTTP/1.1, and both take their replies from route_request. A GET for "/ws"
 * over HTTP/1.1 instead moves the stream into websocket_endpoint, which checks Origin and token
 * before the session takes over. The stop mutex and request count in the shared state settle a
 * stop that arrives during startup.
 */
#include "smartmic/server.h"

#include <atomic>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/log.h"
#include "core/trim.h"
#include "core/url.h"
#include "model/model.h"
#include "smartmic/network.h"
#include "settings/settings.h"
#include "smartmic/cert.h"
#include "smartmic/http2.h"
#include "smartmic/messages.h"
#include "smartmic/pairing.h"
#include "smartmic/session.h"
#include "smartmic/tls.h"

namespace quorril::smartmic {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
namespace stdfs = std::filesystem;

// With this token an awaited operation returns its error code as a value instead of throwing,
// hence the structured bindings and explicit checks after the awaits.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The 24 bytes an HTTP/2 client must send first; read_opening compares against them.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Limits each wait for opening bytes, for a request and for writing a reply. It does not apply to
// an accepted WebSocket.
constexpr auto kIdleLimit = std::chrono::seconds(30);

// Maps an exact request path to a resource name and content type. The views point at string
// literals, so they stay valid for the whole program.
struct Asset {
  std::string_view path;
  std::string_view name;
  std::string_view type;
};
// Requests can name only these paths: route_request passes the table's own file name to the
// lookup, not text from the request, so serving another file takes a new row.
constexpr Asset kAssets[] = {
    {"/", "smartmic/index.html", "text/html; charset=utf-8"},
    {"/manifest.json", "smartmic/manifest.json", "application/manifest+json"},
    {"/sw.js", "smartmic/sw.js", "application/javascript"},
    {"/smartmic.js", "smartmic/smartmic.js", "application/javascript"},
    {"/smartmic.css", "smartmic/smartmic.css", "text/css"},
    {"/icon-192.png", "smartmic/icon-192.png", "image/png"},
    {"/icon-512.png", "smartmic/icon-512.png", "image/png"},
};

HttpReply plain(unsigned status, std::string body) {
  HttpReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::string_view path_of(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Returns the part after the first "?", so "/ws?token=a" gives "token=a"; a target without "?"
// gives an empty view. The view points into target and must not outlive it.
std::string_view query_of(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as browsers do it: "+" is a space, a valid percent escape
// is decoded, any other "%" stays as it is. Nothing when the result is not
// UTF-8.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the input: "%41" becomes "A", while "%4" and "%zz" pass
      // through unchanged.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // The check has to wait for the whole output because one character can span several escapes:
  // "%C3%A9" is valid only once both bytes are joined, and a lone "%FF" is refused.
  if (!json::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Copies status, headers and body, but no length: callers set Content-Length themselves. Because
// set() replaces, the last of several headers with the same name wins.
template <typename Body>
void apply_reply(http::response<Body>& res, HttpReply reply) {
  res.result(reply.status);
  for (auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = std::move(reply.body);
}

// Reads until the bytes either start the HTTP/2 preface in full or differ
// from it; returns what was read (nothing when the peer left).
asio::awaitable<std::optional<std::string>> read_opening(TlsStream& stream, bool& http2) {
  std::string got;
  char buf[4096];
  for (;;) {
    // Only the bytes at hand are compared. "P" still fits the preface, so another read follows;
    // "PO" from a POST differs and settles on HTTP/1.1 at once. With nothing read yet the
    // comparison is empty and equal, which leads to the first read.
    size_t common = std::min(got.size(), kH2Preface.size());
    if (got.compare(0, common, kH2Preface.substr(0, common)) != 0) {
      http2 = false;
      co_return got;
    }
    if (got.size() >= kH2Preface.size()) {
      http2 = true;
      co_return got;
    }
    // The limit is renewed for each read, not for the opening as a whole.
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) co_return std::nullopt;
    got.append(buf, n);
  }
}

// The "/ws" handshake. Returns the upgraded socket and token, or nothing when
// the request was answered with a refusal (already written).
asio::awaitable<void> websocket_endpoint(SmartMicServerState st, TlsStream stream,
                                         http::request<http::string_body> req) {
  auto ws = std::make_shared<WebSocket>(kMaxFrame, std::move(stream));
  // The timer of the TCP layer is switched off because the WebSocket layer applies its own
  // timeouts once they are set below. The refusal branches turn it on again for their writes.
  beast::get_lowest_layer(*ws).expires_never();
  std::optional<std::pair<unsigned, std::string>> refusal;
  // Covers the answer to an invalid handshake. A later decorator replaces this one rather than
  // adding to it, which is why the accepting one sets both headers again.
  ws->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set("x-frame-options", "DENY");
    res.set("x-content-type-options", "nosniff");
  }));

  bool valid = websocket::is_upgrade(req) && req.count(http::field::sec_websocket_key) > 0 &&
               req[http::field::sec_websocket_version] == "13";
  if (!valid) {
    // The WebSocket layer answers an invalid handshake with its own refusal.
    beast::get_lowest_layer(*ws).expires_after(kIdleLimit);
    co_await ws->async_accept(req, kUseTuple);
    beast::get_lowest_layer(*ws).close();
    co_return;
  }
  // The checks run in a fixed order and the first failure decides the reply: undecodable query
  // 400, foreign Origin 403, no token 400, rejected token 401. Token validation is therefore not
  // reached for a foreign page.
  auto query = decode_query(query_of(req.target()));
  if (!query) refusal.emplace(400, "Failed to deserialize query string");
  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  if (!refusal && !origin_is_own_page(origin, req[http::field::host])) {
    // Origin has a value here, since origin_is_own_page accepts an absent one. The text comes from
    // the client and is escaped before it reaches the log.
    QLOG_WARN(kServerTarget, "SmartMic WebSocket refused: Origin {} is not this server",
              escape_for_log(*origin));
    refusal.emplace(403, "Forbidden origin");
  }
  std::vector<std::string> protocol_lines;
  // Beast keeps fields of the same name next to each other, so walking from the first match until
  // the name changes collects every line in order.
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    protocol_lines.emplace_back(it->value());
  }
  std::optional<std::string> token;
  if (!refusal) {
    token = handshake_token(protocol_lines, *query);
    if (!token) {
      refusal.emplace(400, "Missing token");
    } else if (!validate_device_token(st.app, *st.state, *token)) {
      refusal.emplace(401, "Invalid token");
    }
  }
  if (refusal) {
    // No upgrade has happened yet, so the refusal goes out as an ordinary HTTP response on the TLS
    // stream beneath the WebSocket. The connection cannot be reused afterwards, because
    // serve_http1 has given up its stream; hence keep_alive(false).
    http::response<http::string_body> res;
    res.version(req.version());
    HttpReply r = plain(refusal->first, std::move(refusal->second));
    add_security_headers(r);
    apply_reply(res, std::move(r));
    res.keep_alive(false);
    res.prepare_payload();
    beast::get_lowest_layer(*ws).expires_after(kIdleLimit);
    co_await http::async_write(ws->next_layer(), res, kUseTuple);
    beast::get_lowest_layer(*ws).close();
    co_return;
  }
  // A client must fail the connection if the reply names a subprotocol it did not offer, so the
  // token is echoed only when it was in the offer. A token taken from the query alone is not
  // echoed.
  bool echo = offers_token_as_subprotocol(protocol_lines, *token);
  // The decorator runs during the accept and owns its copy, leaving the token itself free to be
  // moved into the session.
  std::string chosen = *token;
  ws->set_option(websocket::stream_base::decorator([echo, chosen](websocket::response_type& res) {
    if (echo) res.set(http::field::sec_websocket_protocol, chosen);
    res.set("x-frame-options", "DENY");
    res.set("x-content-type-options", "nosniff");
  }));
  ws->read_message_max(kMaxMessage);
  // Only the handshake is limited. Afterwards this layer neither closes a quiet socket nor sends
  // pings of its own.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = st.state->timing.handshake_limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  auto [ec] = co_await ws->async_accept(req, kUseTuple);
  if (ec) co_return;
  std::string accepted = std::move(*token);
  co_await handle_smartmic_socket(ws, std::move(accepted), st);
}

asio::awaitable<void> serve_http1(SmartMicServerState st, TlsStream stream, std::string opening) {
  beast::flat_buffer buffer;
  // read_opening has already taken these bytes off the stream. Without the copy the parser would
  // miss the start of the first request.
  buffer.commit(asio::buffer_copy(buffer.prepare(opening.size()), asio::buffer(opening)));
  for (;;) {
    // A parser handles a single message, so each request gets a new one. The buffer lives outside
    // the loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) {
      // A peer that closed, vanished or ran out of time gets no reply. Other errors, such as a
      // malformed request or one over the limits above, are answered with 400 before the
      // connection ends.
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout && ec != ssl::error::stream_truncated &&
          ec != asio::error::eof) {
        http::response<http::string_body> res{http::status::bad_request, 11};
        HttpReply r = plain(400, "Bad Request");
        add_security_headers(r);
        apply_reply(res, std::move(r));
        res.keep_alive(false);
        res.prepare_payload();
        co_await http::async_write(stream, res, kUseTuple);
      }
      break;
    }
    auto req = parser.release();
    // Any GET for this path goes there, with or without upgrade headers. HEAD and other methods
    // continue to route_request, which answers them with 400 and 405. The stream is moved away, so
    // this function must return without touching it.
    if (path_of(req.target()) == "/ws" && req.method() == http::verb::get) {
      co_await websocket_endpoint(st, std::move(stream), std::move(req));
      co_return;
    }
    HttpReply reply = route_request(st, req.method_string(), req.target(), false);
    http::response<http::string_body> res;
    res.version(req.version());
    bool head = req.method() == http::verb::head;
    // Taken before the reply is moved from. A HEAD for a 1,200-byte file thus announces 1,200
    // although its body is cleared and only the header is written.
    size_t length = reply.body.size();
    apply_reply(res, std::move(reply));
    res.keep_alive(req.keep_alive());
    res.content_length(length);
    if (head) res.body().clear();
    http::response_serializer<http::string_body> sr(res);
    if (head) sr.split(true);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    if (head) {
      auto [wec, wn] = co_await http::async_write_header(stream, sr, kUseTuple);
      if (wec) break;
    } else {
      auto [wec, wn] = co_await http::async_write(stream, sr, kUseTuple);
      if (wec) break;
    }
    if (!res.keep_alive()) break;
  }
  // Bounds the closing TLS exchange, so a peer that never answers it holds the coroutine for two
  // seconds at most.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kUseTuple);
}

asio::awaitable<void> serve_connection(SmartMicServerState st, tcp::socket socket,
                                       std::shared_ptr<ssl::context> tls) {
  TlsStream stream(std::move(socket), *tls);
  // Covers the TLS handshake only; read_opening sets its own limit for what follows.
  beast::get_lowest_layer(stream).expires_after(st.state->timing.handshake_limit);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
  if (ec) co_return;
  bool http2 = false;
  auto opening = co_await read_opening(stream, http2);
  if (!opening) co_return;
  // Arguments of awaited calls are named locals: g++ 12 mishandles
  // temporaries that live across a suspension.
  std::string bytes = std::move(*opening);
  if (http2) {
    // The state is captured by value, so the router keeps its own share of it.
    Router route = [st](std::string_view method, std::string_view path) {
      return route_request(st, method, path, true);
    };
    co_await serve_http2(stream, std::move(bytes), std::move(route));
    co_return;
  }
  co_await serve_http1(st, std::move(stream), std::move(bytes));
}

// Completes the serving wait when its sender fires, or is dropped, while the
// run is still alive.
struct StopLink {
  std::mutex mu;
  bool alive = true;
  std::function<void()> action;
  // Runs the action at most once, and under the lock: close() waits for a running action, and no
  // action starts after it returns. The action must not call back into this object, as the mutex
  // is not recursive.
  void fire() {
    std::lock_guard lock(mu);
    if (alive && action) action();
    action = nullptr;
  }
  void close() {
    std::lock_guard lock(mu);
    alive = false;
    action = nullptr;
  }
};

Result<std::shared_ptr<ssl::context>> tls_from_files(const CertificatePaths& paths) {
  auto cert = fs::read_file(paths.cert);
  if (!cert) {
    return Error(fmt::format("failed to read from file `{}`: {}", paths.cert.string(),
                             cert.error().message()));
  }
  auto key = fs::read_file(paths.key);
  if (!key) {
    return Error(fmt::format("failed to read from file `{}`: {}", paths.key.string(),
                             key.error().message()));
  }
  auto ctx = build_tls_context(*cert, *key);
  if (!ctx) return std::move(ctx).error();
  // The new context takes ownership of the native handle that ctx gives up.
  return std::make_shared<ssl::context>(ctx->release());
}

asio::awaitable<void> accept_loop(SmartMicServerState st, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<ssl::context> tls) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each socket is created on a fresh strand, and its coroutine is spawned on that same executor
    // below.
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(ex), kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      QLOG_WARN(kServerTarget, "SmartMic accept failed: {}", ec.message());
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    // Read before the spawn because the socket is moved in the same call, and the order in which
    // arguments are evaluated is not fixed.
    auto conn_ex = socket.get_executor();
    asio::co_spawn(conn_ex, serve_connection(st, std::move(socket), tls), asio::detached);
  }
}

}  // namespace

void add_security_headers(HttpReply& reply) {
  auto drop = [&](std::string_view name) {
    std::erase_if(reply.headers, [&](const auto& h) {
      // Sizes are compared first because this form of std::equal would otherwise read past the end
      // of a shorter name.
      return h.first.size() == name.size() &&
             std::equal(h.first.begin(), h.first.end(), name.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    });
  };
  drop("x-frame-options");
  drop("x-content-type-options");
  reply.headers.emplace_back("x-frame-options", "DENY");
  reply.headers.emplace_back("x-content-type-options", "nosniff");
}

HttpReply lookup_smartmic_asset(const AppHandle& app, std::string_view relative_name,
                                std::string_view content_type) {
  // Matches two dots anywhere, so a name like "a..b" is refused as well.
  if (relative_name.find("..") != std::string_view::npos) return plain(403, "Forbidden");
  auto found = model::find_model_in_resources(app, relative_name);
  std::error_code ec;
  if (!found || !stdfs::exists(*found, ec)) {
    QLOG_ERROR(kServerTarget, "Resource not found: {}", relative_name);
    return plain(404, "Not found");
  }
  auto bytes = fs::read_file(*found);
  if (!bytes || stdfs::is_directory(*found, ec)) {
    // The message depends on which test failed: if the read itself succeeded, there is no error to
    // print and the path must be a directory.
    QLOG_ERROR(kServerTarget, "Failed to read resource {}: {}", relative_name,
               bytes ? std::string("Is a directory (os error 21)") : bytes.error().message());
    return plain(500, "Internal server error");
  }
  HttpReply r;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(*bytes);
  return r;
}

HttpReply route_request(const SmartMicServerState& st, std::string_view method,
                        std::string_view target, bool http2) {
  std::string_view path = path_of(target);
  bool get = method == "GET" || method == "HEAD";
  HttpReply reply;
  const Asset* asset = nullptr;
  for (const auto& a : kAssets) {
    if (a.path == path) asset = &a;
  }
  // An unknown path is settled before the method: POST to "/nope" gives 404, POST to "/sw.js"
  // gives 405. The query is already cut off, so "/?x=1" still finds the index page.
  if (!asset && path != "/ws") {
    reply.status = 404;
  } else if (!get) {
    reply.status = 405;
    reply.headers.emplace_back("allow", "GET,HEAD");
  } else if (asset) {
    reply = lookup_smartmic_asset(st.app, asset->name, asset->type);
  } else {
    // "/ws" reached without an HTTP/1.1 upgrade.
    reply = plain(400, http2 ? "WebSocket connections need HTTP/1.1"
                             : "Expected a WebSocket upgrade request");
  }
  add_security_headers(reply);
  return reply;
}

std::optional<std::map<std::string, std::string>> decode_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  // "a=1&&b=2&a=3" yields a=3 and b=2, as empty pairs are skipped. A name without "=" gets an
  // empty value. After a trailing "&", pos equals the size, which substr still accepts.
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto name = form_decode(pair.substr(0, eq));
      auto value =
          form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      out[*name] = *value;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> handshake_token(const std::vector<std::string>& protocol_lines,
                                           const std::map<std::string, std::string>& query) {
  for (const auto& line : protocol_lines) {
    bool visible = std::all_of(line.begin(), line.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    if (!visible) continue;
    size_t pos = 0;
    for (;;) {
      size_t comma = line.find(',', pos);
      std::string piece(trim_ascii_space(std::string_view(line).substr(
          pos, comma == std::string::npos ? std::string::npos : comma - pos)));
      // For "a, b" the result is "a"; a line holding only commas and spaces falls through to the
      // next one.
      if (!piece.empty()) return piece;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  // Used only when no header line gave a token. The value may be empty, as with "token=".
  if (auto it = query.find("token"); it != query.end()) return it->second;
  return std::nullopt;
}

bool offers_token_as_subprotocol(const std::vector<std::string>& protocol_lines,
                                 std::string_view token) {
  if (protocol_lines.empty()) return false;
  std::string_view line = protocol_lines.front();
  size_t pos = 0;
  for (;;) {
    size_t comma = line.find(',', pos);
    if (trim_ascii_space(line.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)) ==
        token) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    pos = comma + 1;
  }
}

bool origin_is_own_page(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  // The header is checked on its own before being placed in a URL, where stray characters such as
  // "/" could shift what counts as the host.
  if (!url::parse_host_header(host)) return false;
  auto own = url::parse(fmt::format("https://{}/", trim_ascii_space(host)));
  auto page = url::parse(*origin);
  if (!own || !page || page->scheme != "https" || !page->host) return false;
  return url::origin(*page) == url::origin(*own);
}

Result<std::string> choose_bind_address(const AppHandle& app) {
  auto s = settings::load_settings(app);
  // Relay mode wins over a configured address and listens on all IPv4 interfaces. It needs both
  // the switch and a non-blank URL.
  if (s.smartmic_relay_enabled && s.smartmic_relay_url &&
      !trim_ascii_space(*s.smartmic_relay_url).empty()) {
    return std::string("0.0.0.0");
  }
  auto parse = [](const std::string& text) -> std::optional<std::string> {
    // The longest dotted IPv4 address has 15 characters.
    if (text.size() > 15) return std::nullopt;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return addr.to_string();
  };
  if (s.smartmic_bind_address) {
    std::string configured(trim_ascii_space(*s.smartmic_bind_address));
    if (!configured.empty()) {
      auto addr = parse(configured);
      // A configured address that does not parse stops the start with an error; detection is tried
      // only when the setting is absent or blank.
      if (!addr) {
        return Error(fmt::format("Failed to parse configured bind address '{}': {}", configured,
                                 "invalid IPv4 address syntax"));
      }
      return *addr;
    }
  }
  auto detected = detect_local_ip(app);
  if (!detected) {
    return Error(fmt::format("Failed to detect local IP: {}", detected.error().message()),
                 detected.error());
  }
  auto addr = parse(*detected);
  if (!addr) {
    return Error(
        fmt::format("Failed to parse local IP '{}': {}", *detected, "invalid IPv4 address syntax"));
  }
  return *addr;
}

asio::awaitable<Result<void>> serve_smartmic(SmartMicServerState st, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto address = choose_bind_address(st.app);
  if (!address) co_return std::move(address).error();

  std::optional<std::string> local_ip;
  // A failed detection is tolerated here: the certificate functions then receive no address.
  if (auto ip = detect_local_ip(st.app)) local_ip = *ip;
  auto paths = ensure_smartmic_certificate(st.app, local_ip);
  if (!paths) co_return std::move(paths).error();
  auto tls = tls_from_files(*paths);
  if (!tls) {
    // A damaged or mismatched pair would fail every start: make a new one.
    QLOG_WARN(kServerTarget, "SmartMic certificate unusable ({}); generating a new one",
              tls.error().message());
    auto fresh = regenerate_smartmic_certificate(st.app, local_ip);
    if (!fresh) co_return std::move(fresh).error();
    // There is one retry only; if the new pair cannot be loaded either, its error ends the start.
    tls = tls_from_files(*fresh);
    if (!tls) co_return std::move(tls).error();
  }

  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4(*address), port);
  acceptor->open(tcp::v4(), ec);
  // Each step runs only if the earlier ones succeeded, so ec keeps the first failure. The reuse
  // option must be set before bind to have an effect on it.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(128, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) co_return Error(ec.message());
  // Read back from the socket, because with port 0 the system picks the number.
  st.state->bound_port = acceptor->local_endpoint().port();
  QLOG_INFO(kServerTarget, "SmartMic HTTPS server listening on https://{}:{}", *address, port);

  // The stop raises a flag and wakes the wait. The wake alone is not enough:
  // with several threads running the context, it can come before the wait
  // below has begun and then cancels nothing, so the wait also looks at the
  // flag every second.
  auto stop_timer = std::make_shared<asio::steady_timer>(ex);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto link = std::make_shared<StopLink>();
  link->action = [ex, stop_timer, stopped] {
    stopped->store(true);
    asio::post(ex, [stop_timer] { stop_timer->cancel(); });
  };
  {
    // Comparing the count and installing the signal under one hold of the lock leaves no gap: a
    // stop taking the same lock comes either before, and shows in the count, or after, and finds
    // the signal. A run spawned at count 3 that now sees 4 has been stopped.
    std::lock_guard lock(st.state->stop_mu);
    if (st.state->stop_requests != st.stop_requests) {
      // Stopped while starting: the stop found no signal to fire.
      st.state->running.exchange(false);
      acceptor->close(ec);
      QLOG_INFO(kServerTarget, "SmartMic HTTPS server shutdown signal received");
      co_return Result<void>();
    }
    st.state->running.exchange(true);
    st.state->stop_signal = std::make_unique<StopSender>([link] { link->fire(); });
  }

  asio::co_spawn(ex, accept_loop(st, acceptor, *tls), asio::detached);
  while (!stopped->load()) {
    stop_timer->expires_after(std::chrono::seconds(1));
    // The result is ignored since expiry and cancellation both lead back to the flag.
    co_await stop_timer->async_wait(kUseTuple);
  }
  // From here on a late or dropped stop signal does nothing, even though its sender still holds
  // the link.
  link->close();
  st.state->running.exchange(false);
  // Makes the pending accept finish, which ends accept_loop. Connections already spawned are not
  // cancelled by this.
  acceptor->close(ec);
  QLOG_INFO(kServerTarget, "SmartMic HTTPS server shutdown signal received");
  co_return Result<void>();
}

}  // namespace quorril::smartmic
