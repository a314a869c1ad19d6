// The state of the local HTTP API shared between the commands, the setup
// code and the server thread, and the small per-request records of an
// upload (the temporary audio file, the cancel flag).
//
// Thread safety: HttpApiState may be copied freely; every copy shares the
// same shutdown slot, running flag and status, each guarded on its own (the
// slot and the status by a mutex, the flag atomic). No code holds both
// mutexes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.h"

namespace quorril::http_api {

enum class HttpApiServerState : uint8_t { Stopped = 0, Running = 1, PortInUse = 2, Failed = 3 };

// "stopped", "running", "port_in_use", "failed".
const char* to_string(HttpApiServerState state);

struct HttpApiStatus {
  HttpApiServerState state = HttpApiServerState::Stopped;
  uint16_t port = 0;
  std::optional<std::string> message;
};

// {"state", "port", "message"} in this order; message null when absent.
nlohmann::ordered_json status_json(const HttpApiStatus& status);

// The one-shot stop signal of a server run. send() (or dropping the last
// reference) delivers it once; later sends do nothing. Thread-safe.
class StopSender {
 public:
  explicit StopSender(std::function<void()> deliver) : deliver_(std::move(deliver)) {}
  ~StopSender() { send(); }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  void send() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = std::move(deliver_);
      deliver_ = nullptr;
    }
    if (f) f();
  }

 private:
  std::mutex mu_;
  std::function<void()> deliver_;
};

struct HttpApiShared {
  std::mutex shutdown_mu;
  std::unique_ptr<StopSender> shutdown;  // empty while no server waits for a stop
  std::atomic<bool> running{false};
  std::mutex status_mu;
  HttpApiStatus status;
  // Largest request body the endpoints read; tests lower it.
  std::atomic<size_t> body_limit{100'000'000};
  // Time limits and bounds of a server run, read when it starts; tests
  // lower them.
  struct Limits {
    std::chrono::milliseconds header{10'000};     // a whole request header
    std::chrono::milliseconds body_read{15'000};  // each read of a body
    std::chrono::milliseconds body{300'000};      // a whole body
    std::chrono::milliseconds write{30'000};      // a whole answer
    size_t connections = 64;                      // open at one time
    size_t waiting_uploads = 8;                   // waiting for the transcription lock
  };
  std::mutex limits_mu;
  Limits limits;
  // The server thread of the current or the last run. The stop that sees
  // the run end joins it, and so does the next start; when the state goes,
  // a thread still there is joined (or, when the thread itself drops the
  // last reference, left to end).
  std::mutex thread_mu;
  std::thread thread;
  // Joins a thread that has ended or is ending; nothing when there is none.
  void join_thread();

  HttpApiShared() = default;
  HttpApiShared(const HttpApiShared&) = delete;
  HttpApiShared& operator=(const HttpApiShared&) = delete;
  ~HttpApiShared();
};

// The managed state of the local HTTP API. Copies share one HttpApiShared.
struct HttpApiState {
  std::shared_ptr<HttpApiShared> shared = std::make_shared<HttpApiShared>();
};

// Replaces the whole status under its lock. Never fails.
void set_http_api_status(const HttpApiState& state, HttpApiServerState s, uint16_t port,
                         std::optional<std::string> message);
HttpApiStatus get_http_api_status(const HttpApiState& state);

// The registered HttpApiState (registered on first call).
HttpApiState http_api_state(const AppHandle& app);

// ---- per-request records ----------------------------------------------------

// A fresh random UUID (version 4) as 36 lower-case hyphenated characters.
std::string new_request_uuid();
// The first 8 characters of the UUID text: the id of a request in the log.
std::string short_request_id(const std::string& uuid);

// Deletes the file; a failure (a missing file included) is logged as a
// warning and otherwise ignored.
void drop_temp_audio_file(const std::filesystem::path& path);

// Owns an uploaded recording on disk; deletes it when destroyed. Move-only.
class TempAudioFile {
 public:
  explicit TempAudioFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempAudioFile() {
    if (!path_.empty()) drop_temp_audio_file(path_);
  }
  TempAudioFile(TempAudioFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempAudioFile& operator=(TempAudioFile&&) = delete;
  TempAudioFile(const TempAudioFile&) = delete;
  TempAudioFile& operator=(const TempAudioFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Raises the flag when destroyed: the request was abandoned, or its result
// has arrived (then with no further effect).
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CancelFlag flag) : flag_(std::move(flag)) {}
  ~CancelOnDrop() {
    if (flag_) flag_->store(true);
  }
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;

 private:
  CancelFlag flag_;
};

}  // namespace quorril::http_api
