// The recording overlay: a small always-on-top, click-through window
// ("recording_overlay") centred on the monitor under the mouse cursor, shown
// while the user dictates. This module creates and places it, shows and hides
// it by `overlay_mode`, keeps it click-through except over the rectangles the
// page declares interactive (a cursor thread watches the mouse every 32 ms
// while the overlay is visible), sends the page its events, and owns the
// state that the overlay, the result panel and the mode flash share.
//
// Window operations go through the platform's WindowService, Screen and
// MainThread registered in the application state. Presents always run on the
// main thread, posted from a short-lived thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/processing_mode.h"
#include "core/result.h"
#include "platform/screen.h"
#include "platform/window.h"

namespace quorril::overlay {

inline constexpr const char* kOverlayLabel = "recording_overlay";
inline constexpr const char* kMainLabel = "main";

struct OverlayGeometry {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const OverlayGeometry&) const = default;
};

// One interactive rectangle, physical pixels of the overlay's client area.
using InputRect = platform::WindowRect;
// Left and top edges belong to the rectangle, right and bottom do not.
bool rect_contains(const InputRect& r, int64_t px, int64_t py);

// The result waiting for the result panel.
struct PendingResult {
  std::string text;
  std::string mode;  // "standard", "llm", "command" or "transform"
  std::optional<std::string> prompt_name;
};
// {"text", "promptName" (null when absent), "mode"}, in this key order.
nlohmann::ordered_json serialize_pending_result(const PendingResult& result);

// The mode-flash text waiting for the overlay page (managed state).
struct PendingFlashState {
  std::mutex mu;
  std::optional<std::string> text;
};

// Shared overlay state (managed; one per application context).
class OverlayState {
 public:
  OverlayState() = default;
  ~OverlayState();
  OverlayState(const OverlayState&) = delete;
  OverlayState& operator=(const OverlayState&) = delete;

  std::atomic<uint64_t> generation{0};

  std::mutex pending_mu;
  std::optional<PendingResult> pending;

  std::mutex interactive_mu;
  std::optional<bool> interactive;  // empty: undecided

  std::mutex region_mu;
  std::vector<InputRect> region;

  // The cursor thread: started by the first arm_overlay_click_through.
  void start_cursor_thread(const AppHandle& app);
  void wake_cursor_thread();
  bool cursor_thread_started() const { return cursor_started_.load(); }
  // Ends the cursor thread (process exit and tests).
  void stop();

 private:
  void cursor_loop(AppHandle app);

  std::mutex thread_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
  bool stopping_ = false;
  std::atomic<bool> cursor_started_{false};
  std::thread cursor_thread_;
};

// The registered OverlayState and PendingFlashState (registered on first use).
OverlayState& overlay_state(const AppHandle& app);
PendingFlashState& pending_flash(const AppHandle& app);

// The recording kind text of a processing mode: 1 "llm", 2 "command", else
// "standard".
std::string recording_kind(ProcessingMode processing_mode);

// The geometry rule on plain inputs: the first monitor containing the cursor,
// else the primary, else the first; width max(text_width, 350) x scale,
// height 200 x scale (scale: the largest of all monitors), centred, 5 % from
// the top ("top") or ending 5 % above the bottom (anything else).
std::optional<OverlayGeometry> geometry_for(const std::vector<platform::Monitor>& monitors,
                                            bool monitor_list_ok,
                                            std::optional<platform::Monitor> primary,
                                            std::optional<platform::Point> cursor,
                                            uint32_t text_width, const std::string& position);

std::optional<OverlayGeometry> compute_overlay_geometry(const AppHandle& app);
void create_recording_overlay(const AppHandle& app);
void ensure_overlay_geometry(const AppHandle& app);
void present_recording_overlay(const AppHandle& app);
void schedule_overlay_show(const AppHandle& app, void (*present)(const AppHandle&));
void show_recording_overlay_if_enabled(const AppHandle& app);
void hide_recording_overlay(const AppHandle& app);
void hide_overlay_when_idle(const AppHandle& app);
void show_overlay_notice(const AppHandle& app, const std::string& event,
                         const std::string& payload);
void emit_recording_mode(const AppHandle& app);
void emit_preview_reset(const AppHandle& app);
void reset_mic_level(const AppHandle& app);
void overlay_after_recording_stop(const AppHandle& app);
void reset_pending_result(const AppHandle& app);
bool has_pending_result(const AppHandle& app);
void clear_pending_flash(const AppHandle& app);
void arm_overlay_click_through(const AppHandle& app);
void store_input_region(const AppHandle& app, std::vector<InputRect> rects);
// One tick of the cursor thread's decision (exposed for tests): whether the
// cursor lies in a rectangle, and a change of the interactive state posted
// to the main thread. Returns false when the overlay is missing or hidden.
bool cursor_tick(const AppHandle& app);

// The mode flash: sends "mode-flash" at once when the overlay exists,
// otherwise keeps the text for the page and presents the overlay.
void show_mode_flash(const AppHandle& app, const std::string& text);

// The result panel rule and its presentation.
bool should_show_result_panel(const AppHandle& app, const std::string& kind,
                              const std::string& text);
void show_result_panel(const AppHandle& app, PendingResult result);
void present_result_overlay(const AppHandle& app);
uint64_t panel_duration_secs(uint64_t configured);  // clamped to 2..15

// Emits an event to every web view when the overlay window exists.
void emit_to_overlay(const AppHandle& app, const std::string& event, const nlohmann::json& payload);

}  // namespace quorril::overlay
