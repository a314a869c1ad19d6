// One WebSocket session per accepted "/ws" connection: the single device
// slot with takeover on request, the greeting, the phone's commands and
// audio, the outbound queue, keep-alive pings and the close after 60 s of
// silence.
//
// A session's coroutines (reader, writer, keep-alive ticker) all run on the
// connection's strand. Its recording (buffer, mode, paste flag) is its own:
// two phones never share one. Only the session that holds the slot, with a
// token still listed, drives remote input and recordings; a revoked, reset
// or replaced phone gets its last message and then its connection is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "smartmic/frame_limit.h"
#include "smartmic/server.h"

namespace quorril::smartmic {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// The largest frame and message a phone may send.
inline constexpr uint64_t kMaxFrame = 65'536;
inline constexpr size_t kMaxMessage = 131'072;
using WebSocket = boost::beast::websocket::stream<FrameLimitStream<TlsStream>>;

inline constexpr size_t kSampleLimit = 19'200'000;
inline constexpr uint32_t kRateLimitPerWindow = 100;

// Runs the whole session on an accepted WebSocket.
boost::asio::awaitable<void> handle_smartmic_socket(std::shared_ptr<WebSocket> ws,
                                                    std::string token, SmartMicServerState st);

// The input level over the last 1,600 samples: the root mean square of the
// samples scaled by 1/32,767, capped at 1.0.
float mic_level(std::span<const int16_t> buffer);

}  // namespace quorril::smartmic
