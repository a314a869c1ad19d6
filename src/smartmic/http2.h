// HTTP/2 on an accepted TLS connection (nghttp2 does the framing): every
// request is answered by the router once its headers (and body) are in.
// Runs on the connection's strand; ends when the peer leaves, after 30 s
// without any bytes, or on a protocol error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "smartmic/server.h"
#include "smartmic/session.h"

namespace quorril::smartmic {

using Router = std::function<HttpReply(std::string_view method, std::string_view target)>;

// `opening` holds the bytes already read (the connection preface at least).
boost::asio::awaitable<void> serve_http2(TlsStream& stream, std::string opening, Router route);

}  // namespace quorril::smartmic
