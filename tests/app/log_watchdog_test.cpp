/*
 * Checks that log_watchdog_check empties a log file once it is larger than kLogFileLimit and
 * returns the size it had. Smaller and missing files give an empty result, and a writer that has
 * the file open can carry on.
 */
#include "utils/log_watchdog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "core/log.h"

namespace quorril::utils {
namespace {

void write_size(const std::filesystem::path& p, size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(n, 'x');
}

TEST(LogWatchdog, TruncatesOnlyPastTheLimit) {
  fs::TempDir dir;
  auto file = dir.path() / "quorril.log";
  log::Capture logs;
  // A file of exactly the limit is kept; one byte more, 1048577, resets it.
  write_size(file, kLogFileLimit);
  EXPECT_FALSE(log_watchdog_check(file));
  EXPECT_EQ(std::filesystem::file_size(file), kLogFileLimit);
  write_size(file, kLogFileLimit + 1);
  EXPECT_EQ(log_watchdog_check(file), kLogFileLimit + 1);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Log file reset after reaching 1048577 bytes"));
}

TEST(LogWatchdog, MissingFileIsSilent) {
  fs::TempDir dir;
  log::Capture logs;
  EXPECT_FALSE(log_watchdog_check(dir.path() / "missing.log"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LogWatchdog, AppendingWriterContinuesAtTheStart) {
  fs::TempDir dir;
  auto file = dir.path() / "quorril.log";
  // Append mode places each write at the current end of the file. After the reset that is offset
  // 0, so "after" is the whole content, with no gap before it.
  std::ofstream writer(file, std::ios::binary | std::ios::app);
  writer << std::string(kLogFileLimit + 10, 'x') << std::flush;
  ASSERT_TRUE(log_watchdog_check(file));
  writer << "after" << std::flush;
  EXPECT_EQ(*fs::read_file(file), "after");
}

}  // namespace
}  // namespace quorril::utils
