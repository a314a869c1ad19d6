// The platform questions the user interface asks. On Linux the session type,
// the distribution and the package manager are answered from the running
// system; the keyboard-layout fallback and accessibility permission have
// nothing to report here. (The output-volume probe is the audio area's
// get_output_volume.)
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/json_io.h"

namespace quorril::settings {

// Where the probes look: the environment, the file-system root (for
// etc/os-release and the pacman database) and the executable's path. Tests
// point them at fixtures.
struct PlatformProbe {
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::filesystem::path root = "/";
  std::filesystem::path executable;
};
PlatformProbe system_probe(const AppHandle& app);

// "wayland", "x11", "tty", ... from XDG_SESSION_TYPE, else "wayland" when
// WAYLAND_DISPLAY is set, else "x11" when DISPLAY is set; nothing otherwise.
std::optional<std::string> linux_session_type(const PlatformProbe& probe);

// {"id","id_like","name","pretty_name","version_id"} from etc/os-release
// (or usr/lib/os-release), keys present only when the file has them;
// nothing when neither file reads.
std::optional<json::Json> linux_distro_info(const PlatformProbe& probe);

// Whether the executable is a file of an installed pacman package.
bool is_pacman_managed(const PlatformProbe& probe);

}  // namespace quorril::settings
