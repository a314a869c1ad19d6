// The desktop shell (GTK 3 and WebKitGTK 4.1) lives in a module of its own,
// "quorril-desktop-shell.so" beside the executable, so that the runs that never
// open a window (transcribe, import, --help, --version, --quit) never map the
// toolkit libraries. The executable opens it only when the desktop starts.
//
// The module exports one C symbol, the entry below. Its revision is a digest
// of the interfaces both sides compile against and of the build's flavour
// (build type, sanitizers), so a module of another build is refused instead
// of being called with objects of another layout. Everything else the module
// needs of the program (logging) is exported by the executable.
#pragma once

#include <filesystem>

#include "core/result.h"
#include "platform/linux/gtk_shell.h"

namespace quorril::platform::linux_backend {

// The file name of the module, looked up beside the executable.
inline constexpr const char* kDesktopShellModule = "quorril-desktop-shell.so";
// The name of the entry symbol that the module exports.
inline constexpr const char* kDesktopShellEntrySymbol = "quorril_desktop_shell_entry";

// What the module exports under kDesktopShellEntrySymbol. `revision` comes
// first and is a plain C string, so any module can be checked before anything
// else of it is touched.
struct DesktopShellEntry {
  const char* revision;
  ShellServices (*create)();
};

// The revision this program was built with.
const char* desktop_shell_revision();

// Opens the module at `path` and creates the shell's services (GTK itself
// starts in Desktop::run()). The module is never unloaded: the objects it
// returns and the threads GTK starts run its code until the process ends.
// Fails with "Failed to load the desktop shell" and the cause: the loader's
// text for a missing or unloadable file, "<path> is not a desktop shell" for a
// library without the entry, and "<path> belongs to another build" when the
// revisions differ. Call it from one thread, once per process.
Result<ShellServices> load_desktop_shell(const std::filesystem::path& path);

}  // namespace quorril::platform::linux_backend
