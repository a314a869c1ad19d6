#include "platform/process.h"

#include <process.h>
#include <shlobj.h>
#include <windows.h>

#include <memory>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace quorril::platform {
namespace stdfs = std::filesystem;

namespace {

stdfs::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  stdfs::path out = SUCCEEDED(hr) && path != nullptr ? stdfs::path(path) : stdfs::path();
  CoTaskMemFree(path);
  return out;
}

}  // namespace

// data   the roaming application-data folder\<id>
// logs   the local application-data folder\<id>\logs
// temp   the user's temporary folder\<id>
ApplicationFolders application_folders(std::string_view bundle_id) {
  const std::wstring id = windows::to_wide(bundle_id);
  ApplicationFolders out;
  if (auto roaming = known_folder(FOLDERID_RoamingAppData); !roaming.empty())
    out.data = roaming / id;
  if (auto local = known_folder(FOLDERID_LocalAppData); !local.empty())
    out.logs = local / id / L"logs";
  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n > 0 && n <= MAX_PATH) out.temp = stdfs::path(std::wstring(temp, n)) / id;
  return out;
}

stdfs::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return stdfs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> run_with_stack(size_t stack_bytes, std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  uintptr_t thread = _beginthreadex(
      nullptr, static_cast<unsigned>(stack_bytes),
      [](void* p) -> unsigned {
        (*static_cast<std::function<void()>*>(p))();
        return 0;
      },
      owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) return Error(windows::error_text(GetLastError()));
  auto handle = reinterpret_cast<HANDLE>(thread);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  return {};
}

// SetThreadDescription (Windows 10 1607) is looked up at run time: MinGW's
// headers do not declare it, and older systems lack it.
void set_current_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr)
    (void)set_description(GetCurrentThread(), windows::to_wide(name).c_str());
}

// Windows cannot replace a running program: the new one is started and this
// one ends at once, as exec would leave it (no clean-up runs).
Error restart_process(const stdfs::path& executable, const std::vector<std::string>& args) {
  std::wstring line = windows::quote_command_line(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(executable.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return Error(windows::error_text(GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  ExitProcess(0);
}

}  // namespace quorril::platform
