// Start at login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<name>.desktop (~/.config when unset), which
// runs the executable with the given arguments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace quorril::platform::linux_backend {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path entry_file, std::filesystem::path executable,
               std::vector<std::string> args, std::string display_name);
  // The entry file for `name` in the user's autostart folder.
  static std::filesystem::path default_entry(const std::string& name);

  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  // The entry's text (exposed for tests).
  std::string entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::string name_;
};

}  // namespace quorril::platform::linux_backend
