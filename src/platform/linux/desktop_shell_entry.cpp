// The one symbol the desktop shell module exports; the executable finds it
// with dlsym (see desktop_shell_module.h).
#include "platform/linux/desktop_shell_module.h"
#include "platform/linux/desktop_shell_revision.h"

extern "C" __attribute__((visibility("default")))
const quorril::platform::linux_backend::DesktopShellEntry quorril_desktop_shell_entry = {
    QUORRIL_DESKTOP_SHELL_REVISION, &quorril::platform::linux_backend::make_gtk_services};
