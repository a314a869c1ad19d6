// The desktop web-view shell as a whole: the event loop, the bridge from the
// pages to the native commands, and window events. The backend also provides
// the services of the other headers (windows, screen, main thread, tray,
// dialogs, process control) and is registered under each of them.
//
// The page bridge, defined in every page before its scripts run:
//   window.__QUORRIL__.invoke(command, args) -> Promise (resolved with the
//     reply, rejected with the error value);
//   window.__QUORRIL__.listen(event, callback) -> unlisten function.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/assets.h"
#include "platform/window.h"

namespace quorril::platform {

struct InvokeRequest {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  std::string window;      // label of the calling window
  std::string origin_url;  // URL of the calling page
};

// Answers one call: ok with the reply value, or failed with the error value.
// Call it exactly once, from any thread; later calls are ignored. A responder
// dropped without being called answers "command dropped without a reply".
class Responder {
 public:
  using Fn = std::function<void(bool ok, nlohmann::json value)>;
  explicit Responder(Fn fn) : slot_(std::make_shared<Slot>(std::move(fn))) {}
  void resolve(nlohmann::json value) const { send(true, std::move(value)); }
  void reject(nlohmann::json value) const { send(false, std::move(value)); }
  void send(bool ok, nlohmann::json value) const {
    if (slot_->done.exchange(true)) return;
    slot_->fn(ok, std::move(value));
  }

 private:
  struct Slot {
    explicit Slot(Fn f) : fn(std::move(f)) {}
    ~Slot() {
      if (!done.load() && fn) fn(false, "command dropped without a reply");
    }
    Fn fn;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Slot> slot_;
};

enum class WindowEvent { CloseRequested, Focused, Unfocused };

// What the shell is started with.
struct DesktopConfig {
  std::string product_name;           // "quorril"
  std::vector<WindowConfig> windows;  // built before setup runs
  std::string icon_png;               // the default window icon (may be empty)
  AssetLookup assets;                 // the pages and their files
};

// The URL scheme of the application's own pages, and the Content-Security-
// Policy sent with every page: nothing but our own scheme may be loaded.
inline constexpr const char* kAppScheme = "quorril";
inline constexpr const char* kAppOrigin = "quorril://localhost";
inline constexpr const char* kContentSecurityPolicy =
    "default-src quorril:; script-src quorril:; style-src quorril: 'unsafe-inline'; "
    "img-src quorril: data:; font-src quorril:; connect-src quorril:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

class Desktop {
 public:
  virtual ~Desktop() = default;
  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Installed before run(). The invoke handler runs on the main thread and
  // returns false for an unknown command (the shell then rejects the call
  // with its command-not-found error).
  virtual void set_invoke_handler(std::function<bool(InvokeRequest, Responder)> handler) = 0;
  // Returns true to let a close request go ahead.
  virtual void set_window_event_handler(
      std::function<bool(const std::string& label, WindowEvent event)> handler) = 0;
  // Runs the event loop: calls `setup` on the main thread once the loop is
  // ready, then handles events until an exit is requested. Returns the exit
  // code; a setup error ends the loop and is returned.
  virtual Result<int> run(const DesktopConfig& config, std::function<Result<void>()> setup) = 0;
};

}  // namespace quorril::platform
