// The desktop shell module's loader refuses what it must not call: a missing
// file, a file that is no library, a library that is no shell, and a shell of
// another build. The real module is loaded by the real program in x11_test.sh.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "platform/linux/desktop_shell_module.h"

namespace {
namespace stdfs = std::filesystem;
using quorril::platform::linux_backend::load_desktop_shell;

TEST(DesktopShellModule, RefusesWhatIsNotAShellOfThisBuild) {
  quorril::fs::TempDir temp;
  const stdfs::path& dir = temp.path();
  std::ofstream(dir / "text.so") << "not a library\n";
  struct Case {
    const char* rule;
    stdfs::path path;
    std::string cause;  // a fragment of the text after the common prefix
  };
  const Case cases[] = {
      {"a missing module names its path", dir / "missing.so", (dir / "missing.so").string()},
      {"a file that is no library names its path", dir / "text.so", (dir / "text.so").string()},
      {"a library without the entry is no shell", QUORRIL_TEST_NOT_A_SHELL,
       std::string(QUORRIL_TEST_NOT_A_SHELL) + " is not a desktop shell"},
      {"a module of another build is refused by its revision", QUORRIL_TEST_FOREIGN_SHELL,
       std::string(QUORRIL_TEST_FOREIGN_SHELL) +
           " belongs to another build (interface revision 0123456789abcdef01234567"},
  };
  for (const auto& c : cases) {
    auto r = load_desktop_shell(c.path);
    ASSERT_FALSE(r.ok()) << c.rule;
    std::string text = r.error().full();
    EXPECT_EQ(text.rfind("Failed to load the desktop shell: ", 0), 0u) << c.rule << ": " << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.rule << ": " << text;
  }
}

}  // namespace
