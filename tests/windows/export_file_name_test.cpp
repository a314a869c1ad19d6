// The export files' extension rule with Windows paths: either slash
// separates, and a drive is no file name.
#include <gtest/gtest.h>

#include "config/quorril_file.h"

namespace quorril::config {
namespace {

TEST(WindowsExportFileName, BackslashesAndDrivesAreNoPartOfTheName) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"C:\\backups\\config.quorril", true},
      {"C:/backups\\config.quorril", true},
      {"\\\\server\\share\\config.quorril", true},
      {"C:config.quorril", true},
      {"backups\\config.quorril\\", true},
      {"C:\\backups\\.quorril", false},
      {"backups\\.quorril", false},
      {"C:.quorril", false},
      {"C:", false},
      {"C:\\", false},
      {"C:\\backups\\config.quorril\\..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(check_quorril_extension(c.path)), c.ok) << c.path;
  }
}

}  // namespace
}  // namespace quorril::config
