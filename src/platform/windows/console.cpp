#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/windows/wide_text.h"

namespace quorril::platform {
namespace {

bool leads_somewhere(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

// A program of the Windows subsystem starts without a console: once it has
// joined its parent's, the standard handles and the C runtime's streams that
// lead nowhere are connected to it (those redirected to a file or pipe stay
// as they are).
void attach_parent_console() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto connect = [](DWORD which, FILE* stream) {
    if (leads_somewhere(GetStdHandle(which))) return;
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) SetStdHandle(which, console);
    FILE* reopened = nullptr;
    if (freopen_s(&reopened, "CONOUT$", "w", stream) == 0) setvbuf(stream, nullptr, _IONBF, 0);
  };
  connect(STD_OUTPUT_HANDLE, stdout);
  connect(STD_ERROR_HANDLE, stderr);
  if (!leads_somewhere(GetStdHandle(STD_INPUT_HANDLE))) {
    FILE* reopened = nullptr;
    (void)freopen_s(&reopened, "CONIN$", "r", stdin);
  }
}

void write_standard(StandardStream stream, std::string_view text) {
  const bool output = stream == StandardStream::Output;
  std::fflush(output ? stdout : stderr);
  HANDLE h = GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (!leads_somewhere(h) || text.empty()) return;
  // The console takes large writes in parts, each of whole characters; so
  // may a pipe.
  constexpr size_t kPart = 16 * 1024;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = windows::to_wide(text);
    for (size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      const std::wstring_view rest = std::wstring_view(wide).substr(done);
      const auto part = static_cast<DWORD>(windows::whole_units(rest, kPart));
      if (!WriteConsoleW(h, wide.data() + done, part, &written, nullptr) || written == 0) return;
      done += written;
    }
    return;
  }
  for (size_t done = 0; done < text.size();) {
    DWORD written = 0;
    const auto part = static_cast<DWORD>(std::min(kPart, text.size() - done));
    if (!WriteFile(h, text.data() + done, part, &written, nullptr) || written == 0) return;
    done += written;
  }
}

}  // namespace quorril::platform
