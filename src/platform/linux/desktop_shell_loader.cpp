/*
 * Opens the desktop shell module and lets it create the services once its entry has passed the
 * checks: the symbol exists, both of its pointers are set, and its revision equals this program's.
 * Each refusal is wrapped by `failed`, so callers see one outer message with the cause inside.
 */
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "platform/linux/desktop_shell_module.h"
#include "platform/linux/desktop_shell_revision.h"

namespace quorril::platform::linux_backend {

const char* desktop_shell_revision() { return QUORRIL_DESKTOP_SHELL_REVISION; }

Result<ShellServices> load_desktop_shell(const std::filesystem::path& path) {
  auto failed = [](std::string cause) {
    return Error("Failed to load the desktop shell", Error(std::move(cause)));
  };
  // RTLD_NODELETE: the module's code backs the services and GTK's threads
  // until the process ends, so nothing may unmap it, not even a dlclose.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module) {
    // dlerror can return null, from which no std::string may be built, hence the fallback text.
    const char* why = ::dlerror();
    return failed(why ? why : path.string() + ": cannot be opened");
  }
  const auto* entry =
      static_cast<const DesktopShellEntry*>(::dlsym(module, kDesktopShellEntrySymbol));
  if (!entry || !entry->revision || !entry->create) {
    return failed(path.string() + " is not a desktop shell");
  }
  if (std::strcmp(entry->revision, desktop_shell_revision()) != 0) {
    // At most 64 characters of the module's revision go into the message.
    return failed(path.string() + " belongs to another build (interface revision " +
                  std::string(entry->revision).substr(0, 64) + ", this program has " +
                  desktop_shell_revision() + ")");
  }
  return entry->create();
}

}  // namespace quorril::platform::linux_backend
