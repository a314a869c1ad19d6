/*
 * Turns start at login on and off by writing or deleting one desktop entry file; the file's
 * presence is the only state. enable renders the entry with its quoted command line and writes it,
 * and disable deletes it. default_entry returns an empty path when it finds no base folder, and
 * with an empty path is_enabled, enable and disable fail before touching the disk.
 */
#include "platform/linux/xdg_autostart.h"

#include <cstdlib>

#include "core/fs.h"

namespace quorril::platform::linux_backend {
namespace {

// Quoting of one Exec argument (desktop entry rules): inside double quotes,
// the characters " ` $ and \ take a backslash; % is doubled.
std::string exec_quote(const std::string& arg) {
  // Example: 5%$a becomes "5%%\$a", quotes included.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    // A line break would end the Exec line early, so it is dropped.
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable,
                           std::vector<std::string> args, std::string display_name)
    : entry_(std::move(entry_file)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      name_(std::move(display_name)) {}

std::filesystem::path XdgAutostart::default_entry(const std::string& name) {
  std::filesystem::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value is passed over in favour of HOME.
  if (config && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return base / "autostart" / (name + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  std::string exec = exec_quote(executable_.string());
  for (const auto& a : args_) exec += " " + exec_quote(a);
  return "[Desktop Entry]\nType=Application\nName=" + name_ + "\nExec=" + exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<bool> XdgAutostart::is_enabled() {
  if (entry_.empty()) return Error("unknown autostart folder");
  std::error_code ec;
  // An error while checking is not reported; it reads as not enabled.
  return std::filesystem::exists(entry_, ec);
}

Result<void> XdgAutostart::enable() {
  if (entry_.empty()) return Error("unknown autostart folder");
  if (auto r = fs::create_dir_all(entry_.parent_path()); !r) return r;
  return fs::write_file_atomic(entry_, entry_text());
}

Result<void> XdgAutostart::disable() {
  if (entry_.empty()) return Error("unknown autostart folder");
  std::error_code ec;
  // Removing a missing file is no error, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return Error("Failed to remove the autostart entry: " + ec.message());
  return {};
}

}  // namespace quorril::platform::linux_backend
