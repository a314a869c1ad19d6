// Start at login through a value of the user's Run key, holding the command
// line the shell runs at logon: the quoted executable path and arguments.
#include <windows.h>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyAutostart final : public Autostart {
 public:
  // The command line is built once, here. The executable goes in as the first element, so
  // quote_command_line handles the path and the arguments alike, and a path with spaces stays one
  // argument.
  RunKeyAutostart(std::string value_name, std::filesystem::path executable,
                  std::vector<std::string> args)
      : value_(windows::to_wide(value_name)) {
    args.insert(args.begin(), windows::to_utf8(executable.wstring()));
    command_ = windows::quote_command_line(args);
  }

  Result<bool> is_enabled() override {
    // No buffer is passed: the call only tests that the value exists and is a string. Its content
    // is not compared with command_, so an entry holding another command line counts as enabled
    // too.
    LSTATUS s = RegGetValueW(HKEY_CURRENT_USER, kRunKey, value_.c_str(), RRF_RT_REG_SZ, nullptr,
                             nullptr, nullptr);
    if (s == ERROR_SUCCESS) return true;
    // A missing value and a missing key both end here, and both mean "off" rather than a failure.
    if (s == ERROR_FILE_NOT_FOUND) return false;
    return Error("Failed to read the start-at-login entry: " + windows::error_text(s));
  }

  Result<void> enable() override {
    HKEY key = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &key, nullptr);
    if (s != ERROR_SUCCESS) {
      return Error("Failed to open the start-at-login key: " + windows::error_text(s));
    }
    // The size is in bytes and includes the terminating null: a command of 10 characters is
    // written as 22 bytes. An existing value is replaced, so enabling twice leaves one entry.
    s = RegSetValueExW(key, value_.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(command_.c_str()),
                       static_cast<DWORD>((command_.size() + 1) * sizeof(wchar_t)));
    // Closed before the status is looked at, so that the failure path releases the key too.
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) {
      return Error("Failed to write the start-at-login entry: " + windows::error_text(s));
    }
    return {};
  }

  Result<void> disable() override {
    LSTATUS s = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, value_.c_str());
    // An absent entry is already the state asked for, so disabling twice succeeds.
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return {};
    return Error("Failed to remove the start-at-login entry: " + windows::error_text(s));
  }

 private:
  std::wstring value_;
  std::wstring command_;
};

}  // namespace

std::shared_ptr<Autostart> make_run_key_autostart(std::string value_name,
                                                  std::filesystem::path executable,
                                                  std::vector<std::string> args) {
  return std::make_shared<RunKeyAutostart>(std::move(value_name), std::move(executable),
                                           std::move(args));
}

}  // namespace quorril::platform::win32
