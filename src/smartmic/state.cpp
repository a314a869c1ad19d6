/*
 * Starts, runs and stops the phone server, and provides the outbound queue through which other
 * code reaches a session. A start claims `running` and spawns a thread; that thread builds the I/O
 * context and the pool, waits for serving to end, and takes both down again. A stop raises a
 * counter and fires the stop signal under one lock, so a run that has not published its signal yet
 * can still find out that it was stopped. Whoever claims `running` hands it to the server thread,
 * which sets it back to false on its way out.
 */
#include "smartmic/state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "core/log.h"
#include "settings/server_stop.h"
#include "settings/settings.h"
#include "smartmic/server.h"

namespace quorril::smartmic {
namespace {

constexpr const char* kTarget = "quorril_lib::smartmic";
constexpr const char* kCommandsTarget = "quorril_lib::commands::smartmic";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Joins the threads of runs that have ended.
void reap_finished(SmartMicState& state) {
  std::vector<ServerThread> finished;
  {
    std::lock_guard lock(state.threads_mu);
    // Runs still going are moved to the front and the ended ones behind them are taken out. The
    // joins happen after the lock is released; they are short, since `done` is the last thing a
    // server thread sets.
    auto it = std::partition(state.server_threads.begin(), state.server_threads.end(),
                             [](const ServerThread& t) { return !t.done->load(); });
    std::move(it, state.server_threads.end(), std::back_inserter(finished));
    state.server_threads.erase(it, state.server_threads.end());
  }
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void clear_slot(SmartMicState& state) {
  std::lock_guard lock(state.active_mu);
  // Finishing the queue tells the session to close, and emptying the slot makes its later commands
  // fail the ownership check.
  if (state.active_device) state.active_device->outbound->finish();
  state.active_device.reset();
}

}  // namespace

// The waker runs with mu_ held, so it must not call back into the queue, which would deadlock.
// With the default capacity, the 257th text waiting unsent is dropped as Full.
OutboundQueue::Push OutboundQueue::push(std::string text) {
  std::lock_guard lock(mu_);
  if (finished_) return Push::Closed;
  if (items_.size() >= capacity_) return Push::Full;
  items_.push_back(std::move(text));
  if (waker_) waker_();
  return Push::Queued;
}

// Still hands out texts after finish(), which lets a session send what was queued before it
// closes.
std::optional<std::string> OutboundQueue::pop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  std::string text = std::move(items_.front());
  items_.pop_front();
  return text;
}

void OutboundQueue::finish() {
  std::lock_guard lock(mu_);
  // Only the first call wakes the session, so several parties may finish the same queue.
  if (finished_) return;
  finished_ = true;
  if (waker_) waker_();
}

bool OutboundQueue::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

// Since push() and finish() call the waker under this lock, the old waker is not running any more
// once this returns.
void OutboundQueue::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

size_t OutboundQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

OutboundQueue::Push send_to_device(const OutboundSender& outbound, std::string text) {
  if (!outbound) return OutboundQueue::Push::Closed;
  return outbound->push(std::move(text));
}

std::shared_ptr<SmartMicState> smartmic_state(const AppHandle& app) {
  auto s = app.state().get<SmartMicState>();
  if (!s) {
    app.state().manage(std::make_shared<SmartMicState>());
    // Reads the state back so that callers get the instance the application holds, not merely the
    // one just created.
    s = app.state().get<SmartMicState>();
  }
  return s;
}

std::shared_ptr<DesktopServices> desktop_services(const AppHandle& app) {
  auto d = app.state().get<DesktopServices>();
  if (!d) {
    app.state().manage(std::make_shared<DesktopServices>());
    d = app.state().get<DesktopServices>();
  }
  return d;
}

// Recognises the error by its text, including a French system message. The first and last patterns
// ignore case, so "Address already in use" matches.
bool is_port_in_use_error(const std::string& text) {
  std::string l = lower(text);
  return l.find("address already in use") != std::string::npos ||
         text.find("address in use") != std::string::npos ||
         text.find("10048") != std::string::npos ||
         l.find("adresse de socket") != std::string::npos;
}

std::string start_failure_message(const std::string& error_text, uint16_t port) {
  if (is_port_in_use_error(error_text)) {
    return fmt::format(
        "Failed to start SmartMic server on port {}.\n\nThe port is already in use by another "
        "application.\n\nPlease change the port in Settings > System > SmartMic Port to an "
        "available port (1024-65535).",
        port);
  }
  return fmt::format("Failed to start SmartMic server: {}", error_text);
}

Result<std::string> start_smartmic_server(const AppHandle& app) {
  auto state = smartmic_state(app);
  // Loading comes before the claim, so a failure here leaves `running` untouched and a later start
  // can succeed.
  if (auto r = load_paired_devices(app, *state); !r) return Error(r.error().message());
  bool expected = false;
  // The exchange is atomic: of two starts at the same moment, one gets the server and the other
  // gets the error.
  if (!state->running.compare_exchange_strong(expected, true)) {
    return Error("SmartMic server is already running");
  }
  uint16_t port = settings::load_settings(app).smartmic_port;
  spawn_smartmic_server_thread(app, port, state, std::nullopt);
  // Success means only that the thread was started. The port is bound later, and a failure there
  // is reported through the error dialog.
  return fmt::format("SmartMic HTTPS server starting on port {}", port);
}

void start_smartmic_server_at_boot(const AppHandle& app, uint16_t port) {
  auto state = smartmic_state(app);
  // The boot start claims the server like the command does, so the two never
  // both start one.
  bool expected = false;
  if (!state->running.compare_exchange_strong(expected, true)) return;
  // The paired devices are not loaded here; the thread does that after the delay.
  spawn_smartmic_server_thread(app, port, state, std::chrono::milliseconds(2000));
}

void stop_smartmic_server(const AppHandle& app) {
  auto state = smartmic_state(app);
  {
    std::lock_guard lock(state->stop_mu);
    ++state->stop_requests;
    // Taking the sender out leaves the pointer empty, so a second stop fires nothing. If no signal
    // is published yet, the raised count alone carries the request.
    if (auto sender = std::move(state->stop_signal)) sender->fire();
  }
  QLOG_INFO(kCommandsTarget, "SmartMic server stop signal sent");
  settings::wait_for_server_stop(app, state->running);
}

void spawn_smartmic_server_thread(const AppHandle& app, uint16_t port,
                                  std::shared_ptr<SmartMicState> state,
                                  std::optional<std::chrono::milliseconds> delay) {
  reap_finished(*state);
  uint64_t stops;
  {
    std::lock_guard lock(state->stop_mu);
    // Read on the calling thread before the new one exists, so a stop that arrives before the
    // thread gets to run still changes the count it compares with.
    stops = state->stop_requests;
  }
  ServerThread t;
  // Shared with the thread because the ServerThread itself is moved into the state's list while
  // the thread may be running.
  auto done = t.done;
  t.thread = std::thread([app, port, state, delay, done, stops] {
    run_smartmic_server(app, port, state, delay, stops);
    done->store(true);
  });
  std::lock_guard lock(state->threads_mu);
  state->server_threads.push_back(std::move(t));
}

bool stop_requested_since(SmartMicState& state, uint64_t since) {
  std::lock_guard lock(state.stop_mu);
  return state.stop_requests != since;
}

void run_smartmic_server(const AppHandle& app, uint16_t port, std::shared_ptr<SmartMicState> state,
                         std::optional<std::chrono::milliseconds> delay, uint64_t stop_requests) {
  if (delay) {
    app.clock()->sleep_for(*delay);
    // A stop does not interrupt the sleep; it is noticed here. Every early return has to clear
    // `running`, or no later start could claim the server.
    if (stop_requested_since(*state, stop_requests)) {
      QLOG_INFO(kTarget, "SmartMic server start cancelled by a stop");
      state->running = false;
      return;
    }
    if (auto r = load_paired_devices(app, *state); !r) {
      QLOG_ERROR(kTarget, "Failed to prepare SmartMic state: {}", r.error().message());
      state->running = false;
      return;
    }
  }
  state->bound_port = 0;
  // hardware_concurrency() may return 0 when the count is unknown, which gives 2 workers; 8
  // hardware threads give 8.
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  // Declared outside the block so that the result survives the runtime, which is gone before an
  // error dialog is shown.
  std::optional<Result<void>> outcome;
  {
    asio::io_context ioc(static_cast<int>(workers));
    asio::thread_pool pool(2);
    SmartMicServerState st{app, state, &pool, stop_requests};
    std::promise<Result<void>> done;
    auto finished = done.get_future();
    // A standard exception from the server is turned into an ordinary error, so both kinds of
    // failure reach the same report below.
    asio::co_spawn(ioc, serve_smartmic(st, port), [&done](std::exception_ptr ep, Result<void> r) {
      if (ep) {
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          r = Error(e.what());
        }
      }
      done.set_value(std::move(r));
    });
    // Keeps the workers inside run() even when there is briefly nothing to do.
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    // Blocks this thread until serving ends, while the workers do the work.
    outcome = finished.get();
    // Open connections are dropped with the runtime; the phone in the slot
    // loses it now rather than at its next connection.
    clear_slot(*state);
    // Cleared before the joins, because pool.join() waits for recordings still being processed and
    // a stop command should not have to wait for those.
    state->running = false;
    guard.reset();
    // Stops the context without running the handlers that are left, so open connections cannot
    // hold up the joins.
    ioc.stop();
    for (auto& th : threads) th.join();
    pool.join();
  }
  if (!outcome->ok()) {
    state->running = false;
    std::string text = outcome->error().message();
    QLOG_ERROR(kTarget, "SmartMic server error: {}", text);
    if (auto d = desktop_services(app); d->show_error_dialog) {
      d->show_error_dialog(app, start_failure_message(text, port));
    }
  }
}

void shutdown_smartmic(const AppHandle& app) {
  // Uses a plain lookup, so an exit without any earlier use of the server does not create the
  // state.
  auto state = app.state().get<SmartMicState>();
  if (!state) return;
  {
    std::lock_guard lock(state->stop_mu);
    ++state->stop_requests;
    if (auto sender = std::move(state->stop_signal)) sender->fire();
  }
  std::vector<ServerThread> threads;
  {
    std::lock_guard lock(state->threads_mu);
    // The list is emptied under the lock and joined without it. Each thread must be joined, since
    // destroying a joinable std::thread ends the program; a run still in its boot delay holds up
    // the exit until its sleep is over.
    threads = std::move(state->server_threads);
    state->server_threads.clear();
  }
  for (auto& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace quorril::smartmic
