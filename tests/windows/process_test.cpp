// The Windows process services: the user's folders, the executable's path, a
// thread with a large stack, and command lines that give back their
// arguments.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide_text.h"

namespace quorril::platform {
namespace {
namespace stdfs = std::filesystem;

// An unset variable gives L"": _wgetenv then returns null, from which no std::wstring may be
// built.
std::wstring env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? v : L"";
}

TEST(WindowsProcess, DataLiesInTheRoamingFolderAndLogsInTheLocalOne) {
  auto folders = application_folders("com.tandrel.quorril");
  // With APPDATA unset the expected path below would shrink to the bare relative
  // "com.tandrel.quorril", so the test stops here.
  ASSERT_FALSE(env(L"APPDATA").empty());
  EXPECT_EQ(folders.data, stdfs::path(env(L"APPDATA")) / "com.tandrel.quorril");
  EXPECT_EQ(folders.logs, stdfs::path(env(L"LOCALAPPDATA")) / "com.tandrel.quorril" / "logs");
  EXPECT_EQ(folders.temp.filename(), "com.tandrel.quorril");
}

TEST(WindowsProcess, ExecutablePathIsThisTestProgram) {
  auto exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "windows_platform_tests.exe");
  EXPECT_TRUE(stdfs::exists(exe));
}

// 4 MiB of stack would overflow the default 1 MiB of a Windows thread.
TEST(WindowsProcess, RunWithStackGivesTheWorkItsStack) {
  int sum = -1;
  auto r = run_with_stack(8u << 20, [&] {
    // volatile keeps the compiler from dropping the array and its writes. A step of 4096 bytes
    // touches the array once per page, and the reads add up to 4 MiB / 4096 = 1024.
    volatile char big[4u << 20];
    for (size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    sum = 0;
    for (size_t i = 0; i < sizeof big; i += 4096) sum += big[i];
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sum, static_cast<int>((4u << 20) / 4096));
}

TEST(WindowsCommandLine, ArgumentsComeBackUnchanged) {
  // The hard cases are an empty argument, which vanishes unless quoted, and backslashes before a
  // quote. The trailing one in "folder with space\" would escape the closing quote unless doubled,
  // and two backslashes plus a quote need five backslashes before that quote.
  const std::vector<std::vector<std::string>> cases = {
      {"quorril.exe", "--autostart"},
      {"C:\\Program Files\\Quorril\\quorril.exe", "--hidden"},
      {"q.exe", ""},
      {"q.exe", "say \"hi\""},
      {"q.exe", "C:\\folder with space\\"},
      {"q.exe", "back\\\\\"slash"},
      {"q.exe", "tab\there"},
      {"q.exe", "модель 模型"},
  };
  for (const auto& args : cases) {
    std::wstring line = windows::quote_command_line(args);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < argc; ++i) back.push_back(windows::to_utf8(argv[i]));
    // The array and its strings are one block, so a single LocalFree releases them, after the
    // texts were copied into back.
    LocalFree(argv);
    EXPECT_EQ(back, args) << windows::to_utf8(line);
  }
}

}  // namespace
}  // namespace quorril::platform
