// The notification-area icon with its menu. Icons are PNG images. The tray
// calls its handlers on the main thread. Thread-safe: changes may come from
// any thread; backends carry them out on the main thread and wait.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

struct TrayIcon {
  std::string png;  // the encoded image
  bool operator==(const TrayIcon&) const = default;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
};

struct TrayConfig {
  std::string tooltip;
  std::vector<TrayMenuItem> items;  // in menu order, all enabled
  TrayIcon icon;
  std::function<void(const std::string& id)> on_menu;  // a menu item was chosen
  std::function<void()> on_left_click;                 // left button on the icon
};

class Tray {
 public:
  virtual ~Tray() = default;
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the icon and its menu. Fails when the image cannot be decoded or
  // the system refuses; one tray per process.
  virtual Result<void> create(TrayConfig config) = 0;
  virtual Result<void> set_icon(const TrayIcon& icon) = 0;
  // Fails when no item has this id.
  virtual Result<void> set_item_label(std::string_view id, std::string_view label) = 0;
};

}  // namespace quorril::platform
