// Running a Linux program from a test under Wine (Wine starts Unix programs
// through CreateProcess): xdotool and xclip on the test's display, the
// system's own view of the network. The output goes through a file under
// /tmp, which Wine shows on drive Z:.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace quorril::test {

struct UnixResult {
  int status = -1;
  std::string out;
};

inline std::string read_unix_file(const std::string& file) {
  std::wstring path = L"Z:" + platform::windows::to_wide(file);
  for (auto& c : path) c = c == L'/' ? L'\\' : c;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  in.close();
  DeleteFileW(path.c_str());
  return buffer.str();
}

// Runs `script` with /bin/sh and waits for it (at most `timeout_ms`). Wine
// gives no exit code of a Unix process, so the script leaves its status in
// a file, renamed into place once the output is complete.
inline UnixResult run_unix(const std::string& script, DWORD timeout_ms = 20000) {
  static std::atomic<int> counter{0};
  const std::string file = "/tmp/quorril-wine-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter++);
  std::wstring line = platform::windows::quote_command_line(
      {"/bin/sh", "-c",
       "( " + script + " ) > " + file + ".out 2>&1; echo $? > " + file + ".part; mv " + file +
           ".part " + file + ".status"});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  UnixResult r;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    r.out = "cannot start /bin/sh: " + platform::windows::error_text(GetLastError());
    return r;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::wstring status_path = L"Z:" + platform::windows::to_wide(file + ".status");
  for (auto& c : status_path) c = c == L'/' ? L'\\' : c;
  for (DWORD waited = 0; waited < timeout_ms; waited += 10) {
    if (GetFileAttributesW(status_path.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(10);
  }
  const std::string status = read_unix_file(file + ".status");
  r.status = status.empty() ? -1 : std::stoi(status);
  r.out = read_unix_file(file + ".out");
  return r;
}

}  // namespace quorril::test
