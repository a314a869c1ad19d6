// Events to the user interface: named, with a JSON payload, sent to every
// window or to one window by label. The shell installs the emitter that
// reaches the web views; tests use RecordingEmitter.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `event` with `payload` to every window. Thread-safe.
  virtual Result<void> emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Sends `event` to the window `label` only. Thread-safe.
  virtual Result<void> emit_to(std::string_view label, std::string_view event,
                               const nlohmann::json& payload) = 0;
};

// Drops every event (before the shell exists, and in one-shot runs).
class NullEmitter final : public EventEmitter {
 public:
  Result<void> emit_all(std::string_view, const nlohmann::json&) override { return {}; }
  Result<void> emit_to(std::string_view, std::string_view, const nlohmann::json&) override {
    return {};
  }
};

// Keeps every event for assertions; can be told to fail.
class RecordingEmitter final : public EventEmitter {
 public:
  struct Emitted {
    std::string window;  // empty: sent to all windows
    std::string event;
    nlohmann::json payload;
  };
  Result<void> emit_all(std::string_view event, const nlohmann::json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::json& payload) override;

  std::vector<Emitted> events() const;
  std::vector<Emitted> take();  // returns and forgets the events so far
  size_t count(std::string_view event) const;
  void fail_with(std::string message);  // every later emit fails (empty: succeed again)

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> events_;
  std::string failure_;
};

}  // namespace quorril
