// The tray icon and its menu ("show", "copy_last_transcript", "quit"): the
// managed TrayState, the idle and recording pictures, the menu actions and
// relabelling from the user interface. The icon is built by setup.
#pragma once

#include <string>

#include "core/app.h"
#include "core/result.h"
#include "platform/tray.h"

namespace quorril::overlay {

struct TrayState {
  platform::TrayIcon idle_icon;
  platform::TrayIcon recording_icon;
  std::string show_item = "show";
  std::string copy_last_transcript_item = "copy_last_transcript";
  std::string quit_item = "quit";
};

// Builds the tray (tooltip "Quorril", items "Open Quorril", "Copy last
// transcript", "Quit") with the given pictures and registers TrayState.
// `on_left_click` runs for a left click on the icon.
Result<void> build_tray(const AppHandle& app, platform::TrayIcon idle, platform::TrayIcon recording,
                        std::function<void()> on_left_click);

// The menu handler: dispatches by item id.
void handle_tray_menu(const AppHandle& app, const std::string& id);

// Sets the idle picture ("tray state not initialized" / "set_icon failed: {}"
// warnings); set_tray_recording_icon sets the recording one the same way.
void update_tray_state(const AppHandle& app);
void set_tray_recording_icon(const AppHandle& app);

// Copies the newest history entry's text to the clipboard (warnings only).
void copy_last_transcript_action(const AppHandle& app);

// Relabels the three items in order; the first failure is returned.
Result<void> set_tray_menu_labels(const AppHandle& app, const std::string& show,
                                  const std::string& copy_last_transcript, const std::string& quit);

}  // namespace quorril::overlay
