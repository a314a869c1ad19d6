/*
 * Runs the overlay window for recordings, notices, mode flashes and results. Requests to show it
 * are posted to the main thread, where a present function creates the window if needed, places it,
 * shows it and arms click-through. A cursor thread then polls the pointer and lets the window take
 * clicks only over the stored input rectangles. OverlayState holds what these threads share, with
 * separate mutexes for the region, the click state and the pending result. Its generation counter
 * cancels hide timers that belong to an earlier panel.
 */
#include "overlay/overlay.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "overlay/dependencies.h"
#include "overlay/tray.h"
#include "platform/main_thread.h"
#include "platform/window.h"
#include "settings/settings.h"
#include "core/dependency_record.h"

namespace quorril::overlay {
namespace {

constexpr const char* kTarget = "quorril_lib::overlay::overlay";

// This and the two lookups below give null while no such service is registered, so a caller tests
// the pointer or asks overlay_exists first.
std::shared_ptr<platform::WindowService> windows(const AppHandle& app) {
  return app.state().get<platform::WindowService>();
}
std::shared_ptr<platform::Screen> screen(const AppHandle& app) {
  return app.state().get<platform::Screen>();
}
std::shared_ptr<platform::MainThread> main_thread(const AppHandle& app) {
  return app.state().get<platform::MainThread>();
}

bool overlay_exists(const AppHandle& app) {
  auto w = windows(app);
  return w && w->exists(kOverlayLabel);
}

// Converting a double outside the target's range is undefined behaviour, hence the limits and the
// zero for NaN. Values in range lose their fraction: -3.7 becomes -3.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(v);
}

// As above for sizes, with everything below zero raised to 0: -5.0 gives 0 and 449.9 gives 449.
uint32_t saturate_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(v);
}

platform::WindowConfig overlay_config() {
  platform::WindowConfig c;
  c.label = kOverlayLabel;
  c.title = "Recording";
  c.page = "src/overlay/index.html";
  c.visible = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.resizable = false;
  c.minimizable = false;
  c.maximizable = false;
  c.closable = false;
  // A window that took the focus would draw the keyboard away from the application the user is
  // working in.
  c.focusable = false;
  c.skip_taskbar = true;
  c.shadow = false;
  c.accept_first_mouse = true;
  // create_recording_overlay replaces both sizes with the computed geometry before it creates the
  // window.
  c.width = 450;
  c.height = 200;
  return c;
}

void apply_geometry(const AppHandle& app, const OverlayGeometry& g) {
  auto w = windows(app);
  if (!w) return;
  (void)w->set_position(kOverlayLabel, {g.x, g.y});
  (void)w->set_size(kOverlayLabel, g.width, g.height);
}

}  // namespace

// The right and bottom edges are outside: with x 10 and width 5, 10 to 14 match and 15 does not.
// The sums are widened to 64 bits so that an edge far out cannot overflow.
bool rect_contains(const InputRect& r, int64_t px, int64_t py) {
  return r.x <= px && px < int64_t{r.x} + r.width && r.y <= py && py < int64_t{r.y} + r.height;
}

nlohmann::ordered_json serialize_pending_result(const PendingResult& result) {
  nlohmann::ordered_json j;
  j["text"] = result.text;
  // A missing name is sent as null, so the key is present in either case.
  j["promptName"] = result.prompt_name ? nlohmann::ordered_json(*result.prompt_name) : nullptr;
  j["mode"] = result.mode;
  return j;
}

std::string recording_kind(ProcessingMode processing_mode) {
  switch (processing_mode) {
    case ProcessingMode::Llm:
      return "llm";
    case ProcessingMode::Command:
      return "command";
    case ProcessingMode::Standard:
      break;
  }
  return "standard";
}

void set_overlay_dependencies(const AppHandle& app, const OverlayDependencies& deps) {
  store_dependency_record(app, deps);
}

const OverlayDependencies& overlay_dependencies(const AppHandle& app) {
  return stored_dependency_record<OverlayDependencies>(app);
}

OverlayState& overlay_state(const AppHandle& app) {
  auto s = app.state().get<OverlayState>();
  if (!s) {
    app.state().manage(std::make_shared<OverlayState>());
    // Read back after registering, so that the reference returned belongs to the object the
    // application state holds and keeps alive.
    s = app.state().get<OverlayState>();
  }
  return *s;
}

PendingFlashState& pending_flash(const AppHandle& app) {
  auto s = app.state().get<PendingFlashState>();
  if (!s) {
    app.state().manage(std::make_shared<PendingFlashState>());
    s = app.state().get<PendingFlashState>();
  }
  return *s;
}

// ---- the cursor thread -------------------------------------------------------

OverlayState::~OverlayState() { stop(); }

void OverlayState::start_cursor_thread(const AppHandle& app) {
  std::lock_guard lock(thread_mu_);
  // Each presentation calls this, and only the first one starts a thread. The test is made under
  // the mutex because two callers passing it together would assign to a joinable std::thread,
  // which terminates the program. After stop no thread is started any more.
  if (cursor_started_.load() || stopping_) return;
  cursor_started_.store(true);
  cursor_thread_ = std::thread([this, app] { cursor_loop(app); });
}

void OverlayState::wake_cursor_thread() {
  {
    std::lock_guard lock(thread_mu_);
    // The long wait in cursor_loop ends on this flag and not on the notification itself, so a
    // spurious wake-up there has no effect.
    woken_ = true;
  }
  wake_cv_.notify_all();
}

void OverlayState::stop() {
  {
    std::lock_guard lock(thread_mu_);
    stopping_ = true;
  }
  wake_cv_.notify_all();
  // Joining has to happen outside the lock above, since the loop must take thread_mu_ again to
  // leave its wait and would otherwise never finish. After a join or detach joinable() is false,
  // so the destructor may call stop a second time.
  if (cursor_thread_.joinable()) {
    if (cursor_thread_.get_id() == std::this_thread::get_id()) {
      // The loop's handle was the context's last one, so this state is being
      // destroyed on the loop's own thread: it cannot join itself, and it
      // touches nothing of this state once the loop has returned.
      cursor_thread_.detach();
    } else {
      cursor_thread_.join();
    }
  }
}

// Ticks at most about 31 times a second while the window is visible, and sleeps without a time
// limit once a tick reports it gone or hidden. The handle is taken by value because the thread
// outlives the call that started it.
void OverlayState::cursor_loop(AppHandle app) {
  std::unique_lock lock(thread_mu_);
  for (;;) {
    wake_cv_.wait_for(lock, std::chrono::milliseconds(32), [&] { return stopping_; });
    if (stopping_) return;
    // The tick runs without the lock, so that wake_cursor_thread and stop need not wait for window
    // calls.
    lock.unlock();
    bool visible = cursor_tick(app);
    lock.lock();
    if (!visible) {
      // Sleep until the next present wakes us.
      woken_ = false;
      wake_cv_.wait(lock, [&] { return stopping_ || woken_; });
      if (stopping_) return;
    }
  }
}

// The result tells cursor_loop whether to go on polling. It is false when a service or the window
// is missing, or when the window is hidden or its visibility cannot be read; a failed cursor or
// origin query gives true, so the next tick tries again.
bool cursor_tick(const AppHandle& app) {
  auto w = windows(app);
  auto scr = screen(app);
  OverlayState& st = overlay_state(app);
  if (!w || !scr || !w->exists(kOverlayLabel)) return false;
  auto visible = w->is_visible(kOverlayLabel);
  if (!visible || !*visible) {
    std::lock_guard lock(st.interactive_mu);
    // An empty value differs from both true and false, so the next visible tick applies the click
    // setting again unless arm_overlay_click_through has set a value by then.
    st.interactive.reset();
    return false;
  }
  auto cursor = scr->cursor_position();
  if (!cursor) return true;
  auto origin = w->client_origin(kOverlayLabel);
  if (!origin) return true;
  // The rectangles are relative to the window's client area: a cursor at 500 with the origin at
  // 480 is tested as 20. The subtraction is done in 64 bits, as screen coordinates may be
  // negative.
  int64_t px = int64_t{cursor->x} - origin->x;
  int64_t py = int64_t{cursor->y} - origin->y;
  bool inside = false;
  {
    std::lock_guard lock(st.region_mu);
    inside = std::any_of(st.region.begin(), st.region.end(),
                         [&](const InputRect& r) { return rect_contains(r, px, py); });
  }
  bool changed = false;
  {
    std::lock_guard lock(st.interactive_mu);
    // Only a change is passed on; otherwise the main thread would get a task at every tick.
    if (!st.interactive || *st.interactive != inside) {
      st.interactive = inside;
      changed = true;
    }
  }
  if (changed) {
    if (auto mt = main_thread(app)) {
      (void)mt->post([app, inside] {
        if (auto win = windows(app)) (void)win->set_ignore_cursor_events(kOverlayLabel, !inside);
      });
    }
  }
  return true;
}

// ---- geometry and the window ---------------------------------------------------

std::optional<OverlayGeometry> geometry_for(const std::vector<platform::Monitor>& monitors,
                                            bool monitor_list_ok,
                                            std::optional<platform::Monitor> primary,
                                            std::optional<platform::Point> cursor,
                                            uint32_t text_width, const std::string& position) {
  // The monitor under the cursor is preferred, then the primary one, then the first in the list.
  // If none of them is available there is no geometry, and the callers leave the window as it is.
  std::optional<platform::Monitor> chosen;
  if (cursor && monitor_list_ok) {
    for (const auto& m : monitors) {
      // The far edges are excluded, so neighbouring monitors do not both match: with 1920 pixel
      // wide screens at x 0 and 1920, a cursor at 1920 is on the second.
      if (m.x <= cursor->x && int64_t{cursor->x} < int64_t{m.x} + m.width && m.y <= cursor->y &&
          int64_t{cursor->y} < int64_t{m.y} + m.height) {
        chosen = m;
        break;
      }
    }
  }
  if (!chosen) chosen = primary;
  if (!chosen) {
    if (!monitor_list_ok || monitors.empty()) return std::nullopt;
    QLOG_WARN(kTarget, "No cursor or primary monitor found, using first available monitor");
    chosen = monitors.front();
  }
  double scale = std::isnan(chosen->scale) ? 1.0 : chosen->scale;
  // The largest scale of all monitors is used, even if the chosen one has a smaller one: scales
  // 1.0 and 1.5 turn a text width of 450 into a window of 675 by 300. NaN scales are passed over,
  // since comparisons with NaN are always false.
  if (monitor_list_ok) {
    for (const auto& m : monitors) {
      if (!std::isnan(m.scale)) scale = std::max(scale, m.scale);
    }
  }
  double width = static_cast<double>(std::max<uint32_t>(text_width, 350)) * scale;
  double height = 200.0 * scale;
  double x = chosen->x + (static_cast<double>(chosen->width) - width) * 0.5;
  // Any position other than "top" means the bottom. On a 1920 by 1080 monitor at 0,0 with scale 1
  // and text width 450, x is 735 and y is 54 at the top, or 1026 - 200 = 826 at the bottom.
  double y = position == "top" ? chosen->y + chosen->height * 0.05
                               : chosen->y + chosen->height * 0.95 - height;
  return OverlayGeometry{saturate_i32(x), saturate_i32(y), saturate_u32(width),
                         saturate_u32(height)};
}

std::optional<OverlayGeometry> compute_overlay_geometry(const AppHandle& app) {
  auto scr = screen(app);
  if (!scr) return std::nullopt;
  // A failed cursor or monitor query does not end the attempt, because geometry_for can still use
  // the primary monitor.
  std::optional<platform::Point> cursor;
  if (auto c = scr->cursor_position()) cursor = *c;
  auto list = scr->monitors();
  std::vector<platform::Monitor> monitors = list ? *list : std::vector<platform::Monitor>{};
  auto s = settings::load_settings(app);
  return geometry_for(monitors, list.ok(), scr->primary_monitor(), cursor, s.streaming_text_width,
                      s.overlay_position);
}

void create_recording_overlay(const AppHandle& app) {
  auto g = compute_overlay_geometry(app);
  if (!g) {
    QLOG_WARN(kTarget,
              "Could not determine overlay geometry (no monitor found), skipping overlay creation");
    return;
  }
  auto w = windows(app);
  if (!w) {
    QLOG_ERROR(kTarget, "Failed to create recording overlay window: {}", "no window service");
    return;
  }
  auto config = overlay_config();
  config.width = g->width;
  config.height = g->height;
  if (auto r = w->create(config); !r) {
    QLOG_ERROR(kTarget, "Failed to create recording overlay window: {}", r.error().full());
    return;
  }
  // The configuration carried only the size, so the position is set once the window exists; it is
  // still hidden at this point.
  apply_geometry(app, *g);
  QLOG_DEBUG(kTarget, "Recording overlay window created (hidden)");
}

void ensure_overlay_geometry(const AppHandle& app) {
  if (!overlay_exists(app)) create_recording_overlay(app);
  auto g = compute_overlay_geometry(app);
  // Creation may have failed, so existence is tested again. The geometry is computed afresh at
  // each presentation, which lets the overlay follow the cursor to another monitor and pick up
  // changed settings.
  if (!g || !overlay_exists(app)) return;
  apply_geometry(app, *g);
}

// Starts a presentation with clicks passing through, and records the same in interactive so that
// the next tick acts only if the pointer is over a region. Call it after show: a loop woken while
// the window is hidden goes back to sleep.
void arm_overlay_click_through(const AppHandle& app) {
  OverlayState& st = overlay_state(app);
  {
    std::lock_guard lock(st.interactive_mu);
    st.interactive = false;
  }
  if (auto w = windows(app)) (void)w->set_ignore_cursor_events(kOverlayLabel, true);
  st.start_cursor_thread(app);
  st.wake_cursor_thread();
}

void present_recording_overlay(const AppHandle& app) {
  // Also cancels the hide timer of an earlier result panel, which would otherwise close the
  // overlay during the new recording.
  reset_pending_result(app);
  ensure_overlay_geometry(app);
  if (!overlay_exists(app)) {
    QLOG_WARN(kTarget, "recording_overlay window not found on present_recording_overlay");
    return;
  }
  emit_recording_mode(app);
  auto w = windows(app);
  (void)w->show(kOverlayLabel);
  (void)w->set_always_on_top(kOverlayLabel, true);
  arm_overlay_click_through(app);
}

void schedule_overlay_show(const AppHandle& app, void (*present)(const AppHandle&)) {
  auto mt = main_thread(app);
  // A missing main thread is turned into the same kind of failure as a rejected task, so one log
  // call covers both.
  Result<void> posted =
      mt ? mt->post([app, present] { present(app); }) : Result<void>(Error("no main thread"));
  if (!posted) {
    QLOG_ERROR(kTarget, "recording_overlay show scheduling failed: {}", posted.error().full());
  }
}

void show_recording_overlay_if_enabled(const AppHandle& app) {
  reset_pending_result(app);
  clear_pending_flash(app);
  auto s = settings::load_settings(app);
  if (s.overlay_mode == "hidden") {
    // The window may exist although it is not to be shown, so its page is still told the mode;
    // without a window this does nothing.
    emit_recording_mode(app);
    return;
  }
  schedule_overlay_show(app, &present_recording_overlay);
}

void hide_recording_overlay(const AppHandle& app) {
  if (overlay_exists(app)) {
    if (auto r = windows(app)->hide(kOverlayLabel); !r) {
      QLOG_WARN(kTarget, "recording_overlay hide failed: {}", r.error().full());
    }
  } else {
    QLOG_DEBUG(kTarget, "recording_overlay already absent on hide_recording_overlay");
  }
  // Done even when the window is absent, because a flash text is stored precisely while there is
  // no window yet.
  clear_pending_flash(app);
}

// The pending result is dropped in every case, even if the window then stays because of the
// "always" mode, a running transform or an active recording.
void hide_overlay_when_idle(const AppHandle& app) {
  reset_pending_result(app);
  auto s = settings::load_settings(app);
  if (s.overlay_mode == "always") return;
  const OverlayDependencies& deps = overlay_dependencies(app);
  if (!deps.transform_processing(app) && !deps.recording_active(app)) hide_recording_overlay(app);
}

void show_overlay_notice(const AppHandle& app, const std::string& event,
                         const std::string& payload) {
  clear_pending_flash(app);
  schedule_overlay_show(app, &present_recording_overlay);
  // Counted from the call, the event goes out after 500 ms and the window is hidden after about
  // 2000 ms. The second timer is set inside the first, so the hide cannot overtake the event.
  app.tasks().post_after(std::chrono::milliseconds(500), [app, event, payload] {
    (void)app.events()->emit_all(event, payload);
    app.tasks().post_after(std::chrono::milliseconds(1500), [app] { hide_recording_overlay(app); });
  });
}

// emit_all is not limited to the overlay's page; the test only skips the event while no overlay
// exists.
void emit_to_overlay(const AppHandle& app, const std::string& event,
                     const nlohmann::json& payload) {
  if (!overlay_exists(app)) return;
  (void)app.events()->emit_all(event, payload);
}

void emit_recording_mode(const AppHandle& app) {
  emit_to_overlay(app, "recording-mode",
                  recording_kind(overlay_dependencies(app).processing_mode(app)));
}

void emit_preview_reset(const AppHandle& app) { emit_to_overlay(app, "preview-reset", nullptr); }

void reset_mic_level(const AppHandle& app) {
  (void)app.events()->emit_all("mic-level", 0.0);
  const OverlayDependencies& deps = overlay_dependencies(app);
  // The flag is cleared before the listener resumes; in the other order, a recording that the
  // listener starts at once could lose its flag.
  deps.clear_wake_word_started(app);
  deps.resume_wake_word_listener(app);
}

void overlay_after_recording_stop(const AppHandle& app) {
  reset_mic_level(app);
  update_tray_state(app);
  emit_preview_reset(app);
  auto s = settings::load_settings(app);
  // A pending result keeps the window open for its panel, whose own timer closes it later.
  if (s.overlay_mode == "recording" && !has_pending_result(app)) hide_recording_overlay(app);
}

void reset_pending_result(const AppHandle& app) {
  OverlayState& st = overlay_state(app);
  // show_result_panel's timer compares this number with the one it remembered, so raising it makes
  // the timer do nothing.
  st.generation.fetch_add(1);
  std::lock_guard lock(st.pending_mu);
  st.pending.reset();
}

bool has_pending_result(const AppHandle& app) {
  OverlayState& st = overlay_state(app);
  std::lock_guard lock(st.pending_mu);
  return st.pending.has_value();
}

void clear_pending_flash(const AppHandle& app) {
  PendingFlashState& f = pending_flash(app);
  std::lock_guard lock(f.mu);
  f.text.reset();
}

void store_input_region(const AppHandle& app, std::vector<InputRect> rects) {
  OverlayState& st = overlay_state(app);
  std::lock_guard lock(st.region_mu);
  st.region = std::move(rects);
}

// ---- mode flash and result panel ---------------------------------------------

void show_mode_flash(const AppHandle& app, const std::string& text) {
  // An existing window gets the text as an event. Otherwise the text is kept in PendingFlashState
  // while the window is being created, since a page that is not there yet would miss the event;
  // present_recording_overlay leaves the stored text alone.
  if (overlay_exists(app)) {
    auto mt = main_thread(app);
    if (!mt) return;
    (void)mt->post([app, text] {
      (void)app.events()->emit_all("mode-flash", text);
      auto w = windows(app);
      if (!w) return;
      (void)w->show(kOverlayLabel);
      (void)w->set_always_on_top(kOverlayLabel, true);
      arm_overlay_click_through(app);
      ensure_overlay_geometry(app);
    });
    return;
  }
  {
    PendingFlashState& f = pending_flash(app);
    std::lock_guard lock(f.mu);
    f.text = text;
  }
  schedule_overlay_show(app, &present_recording_overlay);
}

// Limits the setting to 2 to 15 seconds: 0 becomes 2 and 60 becomes 15. The bound also keeps the
// multiplication in show_result_panel small.
uint64_t panel_duration_secs(uint64_t configured) {
  return std::clamp<uint64_t>(configured, 2, 15);
}

namespace {
// The zero-width space U+200B lies just past the range ending at 0x200A and so counts as text.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
// Whether the text holds anything but (Unicode) white space.
bool blank(const std::string& text) {
  // The result is true for empty text and for white space alone. Sequences of four bytes are not
  // decoded, because no character in the table above needs them; they count as text, as does a
  // sequence cut off at the end.
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c >> 5) == 0x6 && i + 1 < text.size()) {
      // The lead byte gives the upper five bits and the next byte the lower six: C2 A0 becomes
      // 0x80 | 0x20 = 0xA0, the no-break space.
      cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < text.size()) {
      cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      len = 3;
    } else {
      return false;
    }
    if (!is_unicode_space(cp)) return false;
    i += len;
  }
  return true;
}
}  // namespace

bool should_show_result_panel(const AppHandle& app, const std::string& kind,
                              const std::string& text) {
  if (blank(text)) return false;
  auto s = settings::load_settings(app);
  if (s.overlay_mode == "hidden") return false;
  const std::string& mode = s.result_panel_mode;
  if (mode == "off") return false;
  if (mode == "all") return true;
  if (mode == "command_llm") return kind == "llm" || kind == "command" || kind == "transform";
  // Reached by every mode not named above, so an unknown setting shows the panel for commands
  // only.
  return kind == "command";
}

void present_result_overlay(const AppHandle& app) {
  ensure_overlay_geometry(app);
  if (!overlay_exists(app)) {
    QLOG_WARN(kTarget, "recording_overlay window not found on present_result_overlay");
    return;
  }
  std::optional<PendingResult> pending;
  {
    OverlayState& st = overlay_state(app);
    std::lock_guard lock(st.pending_mu);
    // Copied so that the lock is free before the event goes out; a listener that asks for the
    // pending result would otherwise block. The result may have been reset since the task was
    // posted, and then only the window is shown.
    pending = st.pending;
  }
  if (pending) (void)app.events()->emit_all("final-result", serialize_pending_result(*pending));
  auto w = windows(app);
  (void)w->show(kOverlayLabel);
  (void)w->set_always_on_top(kOverlayLabel, true);
  arm_overlay_click_through(app);
}

void show_result_panel(const AppHandle& app, PendingResult result) {
  OverlayState& st = overlay_state(app);
  {
    std::lock_guard lock(st.pending_mu);
    st.pending = std::move(result);
  }
  // fetch_add returns the old number, so one is added to get this panel's own: 7 becomes 8, and
  // the timer hides the overlay only if the counter still reads 8.
  uint64_t generation = st.generation.fetch_add(1) + 1;
  schedule_overlay_show(app, &present_result_overlay);
  uint64_t d = panel_duration_secs(settings::load_settings(app).result_panel_duration_secs);
  // The panel stays for three times the limited setting: 5 gives 15 seconds, and the extremes are
  // 6 and 45.
  app.tasks().post_after(std::chrono::seconds(3 * d), [app, generation] {
    if (overlay_state(app).generation.load() == generation) hide_overlay_when_idle(app);
  });
}

}  // namespace quorril::overlay
