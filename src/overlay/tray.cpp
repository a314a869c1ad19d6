/*
 * Builds the tray icon, swaps its picture, relabels its menu and answers its clicks. build_tray
 * registers the TrayState only after the platform tray was created; the picture and label
 * functions look up both on every call, so without them they log a warning and change nothing.
 * Clicks on menu items arrive as item ids in handle_tray_menu, which shows the main window, posts
 * the copy action as a task or requests the exit.
 */
#include "overlay/tray.h"

#include <thread>

#include "core/log.h"
#include "overlay/dependencies.h"
#include "overlay/overlay.h"
#include "platform/app_control.h"
#include "platform/window.h"

namespace quorril::overlay {
namespace {

constexpr const char* kTarget = "quorril_lib::overlay::tray";

void set_icon(const AppHandle& app, bool recording) {
  auto state = app.state().get<TrayState>();
  auto tray = app.state().get<platform::Tray>();
  if (!state || !tray) {
    QLOG_WARN(kTarget, "tray state not initialized");
    return;
  }
  if (auto r = tray->set_icon(recording ? state->recording_icon : state->idle_icon); !r) {
    QLOG_WARN(kTarget, "set_icon failed: {}", r.error().full());
  }
}

}  // namespace

Result<void> build_tray(const AppHandle& app, platform::TrayIcon idle, platform::TrayIcon recording,
                        std::function<void()> on_left_click) {
  auto tray = app.state().get<platform::Tray>();
  if (!tray) return Error("no tray service");
  auto state = std::make_shared<TrayState>();
  // This has to stay a copy: the same picture is moved into the configuration below, and set_icon
  // needs it again when a recording ends.
  state->idle_icon = idle;
  state->recording_icon = std::move(recording);
  platform::TrayConfig config;
  config.tooltip = "Quorril";
  config.items = {{state->show_item, "Open Quorril"},
                  {state->copy_last_transcript_item, "Copy last transcript"},
                  {state->quit_item, "Quit"}};
  config.icon = std::move(idle);
  // A strong handle here could keep the application context alive through its own tray service.
  // With the weak one, a click that arrives after the context is gone does nothing.
  config.on_menu = [weak = app.weak()](const std::string& id) {
    if (auto app = weak.lock()) handle_tray_menu(*app, id);
  };
  config.on_left_click = std::move(on_left_click);
  if (auto r = tray->create(std::move(config)); !r) return r;
  app.state().manage(state);
  return {};
}

void handle_tray_menu(const AppHandle& app, const std::string& id) {
  if (id == "show") {
    auto w = app.state().get<platform::WindowService>();
    if (!w || !w->exists(kMainLabel)) return;
    (void)w->show(kMainLabel);
    (void)w->set_focus(kMainLabel);
  } else if (id == "copy_last_transcript") {
    app.tasks().post([app] { copy_last_transcript_action(app); });
  } else if (id == "quit") {
    if (auto c = app.state().get<platform::AppControl>()) c->request_exit(0);
  }
}

void update_tray_state(const AppHandle& app) { set_icon(app, false); }
void set_tray_recording_icon(const AppHandle& app) { set_icon(app, true); }

void copy_last_transcript_action(const AppHandle& app) {
  const OverlayDependencies& deps = overlay_dependencies(app);
  auto recent = deps.recent_transcripts(app);
  if (!recent) {
    QLOG_WARN(kTarget, "tray copy-last-transcript: history read failed ({})",
              recent.error().full());
    return;
  }
  // front() on an empty list is undefined, so this check must come before the clipboard write.
  if (recent->empty()) {
    QLOG_WARN(kTarget, "tray copy-last-transcript: history is empty");
    return;
  }
  if (auto r = deps.write_clipboard_text(app, recent->front()); !r) {
    QLOG_WARN(kTarget, "tray copy-last-transcript: clipboard write failed ({})", r.error().full());
  }
}

Result<void> set_tray_menu_labels(const AppHandle& app, const std::string& show,
                                  const std::string& copy_last_transcript,
                                  const std::string& quit) {
  auto state = app.state().get<TrayState>();
  auto tray = app.state().get<platform::Tray>();
  if (!state || !tray) {
    QLOG_WARN(kTarget, "tray state not initialized");
    return Error("tray state not initialized");
  }
  // Labels set before a failure stay set: if the second call fails, the first item has its new
  // text and the other two keep the old one.
  if (auto r = tray->set_item_label(state->show_item, show); !r) return r;
  if (auto r = tray->set_item_label(state->copy_last_transcript_item, copy_last_transcript); !r) {
    return r;
  }
  return tray->set_item_label(state->quit_item, quit);
}

}  // namespace quorril::overlay
