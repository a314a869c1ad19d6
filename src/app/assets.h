// The files carried inside the executable: the user-interface pages (the
// whole ui/ folder) and the window and tray icons.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/assets.h"

namespace quorril::app {

// A page file by its path below ui/ ("index.html", "src/overlay/index.html").
std::optional<platform::Asset> find_ui_asset(std::string_view path);
size_t find_ui_asset_count();

// The default window icon and the tray's recording picture (PNG), empty when
// missing from the build.
std::string window_icon_png();
std::string recording_icon_png();

}  // namespace quorril::app
