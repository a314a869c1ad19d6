/*
 * Looks up embedded icons by fixed file name and copies their bytes into owned strings, turning a
 * failed lookup into an empty string.
 */
#include "app/assets.h"

namespace quorril::app {

std::optional<platform::Asset> find_icon_asset(std::string_view path);

namespace {
std::string icon(std::string_view name) {
  auto a = find_icon_asset(name);
  if (!a) return {};
  return std::string(reinterpret_cast<const char*>(a->data), a->size);
}
}  // namespace

std::string window_icon_png() { return icon("icon.png"); }
std::string recording_icon_png() { return icon("recording.png"); }

}  // namespace quorril::app
