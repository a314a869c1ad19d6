// Start, stop and status of the local HTTP API.
//
// Threads: each successful start creates one detached server thread that
// owns the run's io_context (the asynchronous side: accept loop, every
// connection, the request lock) and a small pool of blocking workers for
// the transcriptions. The thread ends after the stop signal: it stops the
// io_context (open connections are dropped, their jobs cancelled), waits for
// blocking work still running, then writes the final status and clears the
// running flag.
#pragma once

#include <cstdint>

#include "core/app.h"
#include "core/result.h"
#include "http_api/server_state.h"

namespace quorril::http_api {

// Starts a server on 127.0.0.1:port unless one is running (then success
// without effect). Errors: kind "port_in_use" with "Port {port} is already
// in use", kind "other" with the system's text.
Result<void> start_http_api_thread(const AppHandle& app, uint16_t port, HttpApiState state);

// Sends the stop signal, if a server waits for one, and waits up to about
// two seconds (20 checks, 100 ms apart, on the handle's clock) for the
// running flag to drop. Fails with "The HTTP API server did not stop in
// time" when it is still up. Blocks the calling thread.
Result<void> stop_http_api_server_task(const AppHandle& app, HttpApiState state);

}  // namespace quorril::http_api
