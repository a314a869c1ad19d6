// The shared state of the phone server and the server's lifecycle.
//
// One SmartMicState lives for the whole process (registered in the
// application state). Each mutable part has its own lock or is atomic, and no
// operation holds two of these locks at once.
//
// Threads: each server run has one server thread, started by
// spawn_smartmic_server_thread and owned by the state (kept in
// `server_threads`). The thread builds the run's runtime (an io_context
// served by several worker threads and a pool for blocking work), runs the
// server on it, and joins and destroys both when serving ends. A stop fires the
// run's stop signal; the state joins finished threads at the next start and
// every thread in shutdown_smartmic(), which the shell calls at exit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/result.h"
#include "smartmic/desktop.h"
#include "smartmic/pairing.h"

namespace quorril::smartmic {

inline constexpr size_t kOutboundCapacity = 256;

// A session's bounded queue of serialised messages for its phone. push()
// never waits. finish() refuses further texts and makes the session close
// its connection once the texts already queued are sent. Thread-safe.
class OutboundQueue {
 public:
  enum class Push { Queued, Full, Closed };
  explicit OutboundQueue(size_t capacity = kOutboundCapacity) : capacity_(capacity) {}

  Push push(std::string text);
  std::optional<std::string> pop();
  void finish();
  bool finished() const;
  // Called after every push and finish (from the pushing thread); the
  // session installs it and removes it when it ends.
  void set_waker(std::function<void()> waker);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> items_;
  size_t capacity_;
  bool finished_ = false;
  std::function<void()> waker_;
};

using OutboundSender = std::shared_ptr<OutboundQueue>;

// Queues the text without waiting; a full or finished queue drops it.
OutboundQueue::Push send_to_device(const OutboundSender& outbound, std::string text);

// The phone that holds the single device slot.
struct ActiveDevice {
  std::string token;
  std::string name;
  OutboundSender outbound;
  uint64_t session_id = 0;  // tells the sessions of one token apart
};

// The session's timing; tests shorten the keep-alive period and move the
// handle's clock instead of waiting a minute.
struct SessionTiming {
  std::chrono::steady_clock::duration keepalive_period = std::chrono::seconds(30);
  std::chrono::steady_clock::duration inactivity_limit = std::chrono::seconds(60);
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(10);
};

// The sending half of one server run's stop signal. Firing it, or dropping it
// unfired, completes the run's wait.
class StopSender {
 public:
  explicit StopSender(std::function<void()> fire) : fire_(std::move(fire)) {}
  ~StopSender() { fire(); }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  void fire() {
    if (auto f = std::exchange(fire_, nullptr)) f();
  }

 private:
  std::function<void()> fire_;
};

struct ServerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

struct SmartMicState {
  std::mutex stop_mu;
  std::unique_ptr<StopSender> stop_signal;
  // Counts stop requests (under stop_mu). A run remembers the count when it is
  // spawned and does not serve when it has moved by the time the run would
  // publish its stop signal: a stop that comes while a server is starting
  // stops it.
  uint64_t stop_requests = 0;

  std::mutex active_mu;
  std::optional<ActiveDevice> active_device;

  std::mutex devices_mu;
  std::vector<PairedDevice> paired_devices;
  bool devices_loaded = false;  // set by the first successful load

  std::mutex sample_rate_mu;
  uint32_t sample_rate = 16000;

  std::atomic<bool> running{false};
  std::atomic<uint64_t> next_session_id{1};

  std::mutex threads_mu;
  std::vector<ServerThread> server_threads;

  // Set once at start-up (tests change them before a server starts).
  SessionTiming timing;
  // The bound port of the current run (useful when it was asked for port 0).
  std::atomic<uint16_t> bound_port{0};

  SmartMicState() = default;
  SmartMicState(const SmartMicState&) = delete;
  SmartMicState& operator=(const SmartMicState&) = delete;
};

// The registered state (registered on first call).
std::shared_ptr<SmartMicState> smartmic_state(const AppHandle& app);
// The registered desktop services (an empty record when none is registered:
// every missing function falls back to a harmless default).
std::shared_ptr<DesktopServices> desktop_services(const AppHandle& app);

// The start command: loads the paired devices, claims `running`, reads the
// port and starts the server thread. "SmartMic HTTPS server starting on port
// {}" or the error.
Result<std::string> start_smartmic_server(const AppHandle& app);
// The stop command: fires the stop signal and waits up to 2 s for `running`
// to turn false.
void stop_smartmic_server(const AppHandle& app);
// The start at boot: claims `running` like the command, then starts the
// thread with a 2 s delay. Does nothing when a server is already starting or
// running.
void start_smartmic_server_at_boot(const AppHandle& app, uint16_t port);

void spawn_smartmic_server_thread(const AppHandle& app, uint16_t port,
                                  std::shared_ptr<SmartMicState> state,
                                  std::optional<std::chrono::milliseconds> delay);
// The server thread's body; `stop_requests` is the state's count of stop
// requests when the thread was spawned.
void run_smartmic_server(const AppHandle& app, uint16_t port, std::shared_ptr<SmartMicState> state,
                         std::optional<std::chrono::milliseconds> delay, uint64_t stop_requests);
// Whether a stop was requested since the count `since` (takes stop_mu).
bool stop_requested_since(SmartMicState& state, uint64_t since);

// Stops a running server and joins every server thread (at exit).
void shutdown_smartmic(const AppHandle& app);

// The dialog text for a failed start: the three-part port message when the
// error text says the address is in use, else "Failed to start SmartMic
// server: {}".
bool is_port_in_use_error(const std::string& text);
std::string start_failure_message(const std::string& error_text, uint16_t port);

}  // namespace quorril::smartmic
