/*
 * Runs the local HTTP server on a thread of its own. A start claims the running flag, binds the
 * port on the caller's thread so that a bind error is returned directly, registers a stop sender,
 * and hands the io_context, worker pool and listener to the new thread. That thread serves until
 * its main coroutine ends, drains the workers, writes the final status and clears the flag last. A
 * stop takes the sender out of the shared state, sends, waits for the flag and joins the thread.
 */
#include "http_api/http_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

#include "core/log.h"
#include "http_api/server.h"
#include "settings/server_stop.h"

namespace quorril::http_api {
namespace {

constexpr const char* kTarget = "quorril_lib::http_api::http_api";
using tcp = asio::ip::tcp;

Error port_in_use(uint16_t port) {
  return Error(fmt::format("Port {} is already in use", port)).with_kind("port_in_use");
}

// A TCP listener on 127.0.0.1:port, backlog 128.
Result<tcp::acceptor> bind_loopback(asio::io_context& ioc, uint16_t port) {
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Has to come before bind to take effect. Each step runs only while ec is clear, so the checks
  // below see the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec == asio::error::address_in_use) return port_in_use(port);
  if (ec) return Error(ec.message()).with_kind("other");
  return acceptor;
}

size_t blocking_workers() {
  unsigned n = std::thread::hardware_concurrency();
  // Clamped to 2..8: one core gives 2, six give 6, sixteen give 8. An unknown count is reported as
  // 0 and gives 2.
  return std::max(2u, std::min(n == 0 ? 2u : n, 8u));
}

void http_api_server_thread(std::unique_ptr<asio::io_context> ioc,
                            std::unique_ptr<asio::thread_pool> pool, AppHandle app,
                            std::unique_ptr<tcp::acceptor> listener, HttpApiState state,
                            uint16_t port, std::shared_ptr<StopChannel> stop) {
  std::optional<std::string> error;
  // The completion handler may capture locals by reference because it runs inside ioc->run() on
  // this same thread, before the function goes on.
  asio::co_spawn(*ioc, serve_http_api(app, std::move(*listener), state, stop, *pool),
                 [&](std::exception_ptr ep, Result<void> r) {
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
                   // Connections may still have pending work that would keep run() going, so the
                   // end of the server coroutine has to stop it explicitly.
                   ioc->stop();
                 });
  ioc->run();
  // Work already running on the blocking workers finishes first (a dropped
  // connection has raised its cancel flag); their completions are then
  // discarded with the io_context. Only then is the server stopped.
  pool->join();
  close_stop_channel(stop);
  stop.reset();
  // The moved-from acceptor still refers to the io_context and must be destroyed before it.
  listener.reset();
  ioc.reset();
  if (error) {
    QLOG_ERROR(kTarget, "HTTP API error: {}", *error);
    set_http_api_status(state, HttpApiServerState::Failed, port, *error);
  } else {
    set_http_api_status(state, HttpApiServerState::Stopped, port, std::nullopt);
  }
  // Cleared last: a new start may claim the flag at once, and its Running status must not be
  // overwritten by this run's final one.
  state.shared->running.store(false);
}

}  // namespace

Result<void> start_http_api_thread(const AppHandle& app, uint16_t port, HttpApiState state) {
  bool expected = false;
  // Of several simultaneous starts one wins the exchange; the others report success without
  // effect.
  if (!state.shared->running.compare_exchange_strong(expected, true)) return {};
  // A run that ended by itself (a failure) left its thread to be joined.
  state.shared->join_thread();
  // Each failure after the flag was claimed goes through here, since a flag left set would turn
  // later starts into no-ops.
  auto fail = [&](Error e) -> Result<void> {
    set_http_api_status(
        state,
        e.kind() == "port_in_use" ? HttpApiServerState::PortInUse : HttpApiServerState::Failed,
        port, e.full());
    state.shared->running.store(false);
    return e;
  };
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<asio::thread_pool> pool;
  try {
    ioc = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    return fail(Error(std::string("Failed to create async runtime for HTTP API: ") + e.what())
                    .with_kind("other"));
  }
  auto acceptor = bind_loopback(*ioc, port);
  if (!acceptor) return fail(std::move(acceptor).error());
  auto listener = std::make_unique<tcp::acceptor>(std::move(*acceptor));
  try {
    pool = std::make_unique<asio::thread_pool>(blocking_workers());
  } catch (const std::exception& e) {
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
  // Written before the thread exists, so it cannot overwrite a final status from a run that ends
  // at once.
  set_http_api_status(state, HttpApiServerState::Running, port, std::nullopt);
  try {
    std::lock_guard lock(state.shared->thread_mu);
    state.shared->thread = std::thread(http_api_server_thread, std::move(ioc), std::move(pool), app,
                                       std::move(listener), state, port, stop);
  } catch (const std::exception& e) {
    {
      // No thread will listen, so the sender is withdrawn before the flag is released.
      std::lock_guard lock(state.shared->shutdown_mu);
      state.shared->shutdown.reset();
    }
    return fail(
        Error(std::string("Failed to start the HTTP API thread: ") + e.what()).with_kind("other"));
  }
  return {};
}

Result<void> stop_http_api_server_task(const AppHandle& app, HttpApiState state) {
  std::unique_ptr<StopSender> sender;
  {
    std::lock_guard lock(state.shared->shutdown_mu);
    // Moving the sender out leaves null behind, so a second stop sends nothing and just waits.
    sender = std::move(state.shared->shutdown);
  }
  if (sender) sender->send();
  QLOG_INFO(kTarget, "HTTP API server stop signal sent");
  settings::wait_for_server_stop(app, state.shared->running);
  // Returns without joining, as a join here could block without limit; the thread handle stays for
  // a later start or stop.
  if (state.shared->running.load()) return Error("The HTTP API server did not stop in time");
  // The run is over: its thread only returns now.
  state.shared->join_thread();
  return {};
}

}  // namespace quorril::http_api
