#include "platform/console.h"

#include <windows.h>

#include <cstdio>

namespace quorril::platform {

// A program of the Windows subsystem starts without a console: once it has
// joined its parent's, the C runtime's streams that lead nowhere are
// connected to it (streams redirected to a file or pipe stay as they are).
void attach_parent_console() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto connect = [](DWORD which, FILE* stream, const char* name, const char* mode) {
    HANDLE h = GetStdHandle(which);
    if (h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN) return;
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, name, mode, stream) == 0) setvbuf(stream, nullptr, _IONBF, 0);
  };
  connect(STD_OUTPUT_HANDLE, stdout, "CONOUT$", "w");
  connect(STD_ERROR_HANDLE, stderr, "CONOUT$", "w");
  connect(STD_INPUT_HANDLE, stdin, "CONIN$", "r");
}

}  // namespace quorril::platform
