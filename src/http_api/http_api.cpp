#include "http_api/http_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "http_api/server.h"
#include "settings/server_stop.h"

namespace quorril::http_api {
namespace {

constexpr const char* kTarget = "quorril_lib::http_api::http_api";

Error port_in_use(uint16_t port) {
  return Error(fmt::format("Port {} is already in use", port)).with_kind("port_in_use");
}

Error os_error(int err) { return Error(std::strerror(err)).with_kind("other"); }

// A TCP listener on 127.0.0.1:port, backlog 128, non-blocking.
Result<int> bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fail = [fd, port](int err) -> Result<int> {
    ::close(fd);
    if (err == EADDRINUSE) return port_in_use(port);
    return os_error(err);
  };
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
  if (::listen(fd, 128) != 0) return fail(errno);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

size_t blocking_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::max(2u, std::min(n == 0 ? 2u : n, 8u));
}

void http_api_server_thread(std::unique_ptr<asio::io_context> ioc,
                            std::unique_ptr<asio::thread_pool> pool, AppHandle app, int listener,
                            HttpApiState state, uint16_t port, std::shared_ptr<StopChannel> stop) {
  asio::co_spawn(*ioc, serve_http_api(app, listener, state, stop, *pool),
                 [&](std::exception_ptr ep, Result<void> r) {
                   std::optional<std::string> error;
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       error = e.what();
                     } catch (...) {
                       error = "unknown error";
                     }
                   } else if (!r) {
                     error = r.error().full();
                   }
                   if (error) {
                     QLOG_ERROR(kTarget, "HTTP API error: {}", *error);
                     set_http_api_status(state, HttpApiServerState::Failed, port, *error);
                   } else {
                     set_http_api_status(state, HttpApiServerState::Stopped, port, std::nullopt);
                   }
                   state.shared->running.store(false);
                   ioc->stop();
                 });
  ioc->run();
  // Work already running on the blocking workers finishes first; their
  // completions are then discarded with the io_context.
  pool->join();
  close_stop_channel(stop);
  stop.reset();
  ioc.reset();
}

}  // namespace

Result<void> start_http_api_thread(const AppHandle& app, uint16_t port, HttpApiState state) {
  bool expected = false;
  if (!state.shared->running.compare_exchange_strong(expected, true)) return {};
  auto fail = [&](Error e) -> Result<void> {
    set_http_api_status(
        state,
        e.kind() == "port_in_use" ? HttpApiServerState::PortInUse : HttpApiServerState::Failed,
        port, e.full());
    state.shared->running.store(false);
    return e;
  };
  auto fd = bind_loopback(port);
  if (!fd) return fail(std::move(fd).error());
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::thread_pool> pool;
  try {
    ioc = std::make_unique<asio::io_context>(1);
    pool = std::make_unique<asio::thread_pool>(blocking_workers());
  } catch (const std::exception& e) {
    ::close(*fd);
    return fail(Error(std::string("Failed to create async runtime for HTTP API: ") + e.what())
                    .with_kind("other"));
  }
  // The stop channel exists before the thread runs, so a stop that comes
  // right after this start is never lost.
  auto stop = make_stop_channel(*ioc);
  {
    std::lock_guard lock(state.shared->shutdown_mu);
    state.shared->shutdown = stop_sender(stop);
  }
  set_http_api_status(state, HttpApiServerState::Running, port, std::nullopt);
  try {
    std::thread(http_api_server_thread, std::move(ioc), std::move(pool), app, *fd, state, port,
                stop)
        .detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(state.shared->shutdown_mu);
      state.shared->shutdown.reset();
    }
    ::close(*fd);
    return fail(
        Error(std::string("Failed to start the HTTP API thread: ") + e.what()).with_kind("other"));
  }
  return {};
}

void stop_http_api_server_task(const AppHandle& app, HttpApiState state) {
  std::unique_ptr<StopSender> sender;
  {
    std::lock_guard lock(state.shared->shutdown_mu);
    sender = std::move(state.shared->shutdown);
  }
  if (sender) sender->send();
  QLOG_INFO(kTarget, "HTTP API server stop signal sent");
  settings::wait_for_server_stop(app, state.shared->running);
}

}  // namespace quorril::http_api
