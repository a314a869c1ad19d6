// A record file: reading, saving over a damaged file, first-time creation and
// the update lock.
#include "core/record_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/fs.h"

namespace quorril::fs {
namespace {
namespace stdfs = std::filesystem;

// Stands in for a real check of the content: "garbage" and an empty file count as damaged, while
// anything that opens with a brace passes.
bool starts_with_brace(const std::string& text) { return !text.empty() && text[0] == '{'; }

// The order of the members matters: path is built from dir, and file from path. The folder is also
// destroyed last.
class RecordFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  stdfs::path path = dir.path() / "record.json";
  RecordFile file{path, starts_with_brace, "test"};

  // Everything in the folder but the record itself, sorted because a directory is listed in no
  // fixed order.
  std::vector<std::string> moved_aside() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir.path()))
      if (e.path() != path) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Two levels of result are told apart: a missing file is a success without a value, while a path
// that exists but cannot be read is an error.
TEST_F(RecordFileTest, ReadTellsAMissingFileFromAnUnreadableOne) {
  auto missing = file.read();
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  stdfs::create_directory(path);  // there, but not a file that reads
  EXPECT_FALSE(file.read().ok());
  stdfs::remove(path);
  ASSERT_TRUE(write_file_atomic(path, "{}").ok());
  EXPECT_EQ(file.read()->value_or(""), "{}");
}

TEST_F(RecordFileTest, SaveMovesOnlyADamagedFileAside) {
  struct Case {
    const char* before;  // null: no file
    std::vector<std::string> aside;
  } cases[] = {
      {nullptr, {}},
      {"{\"old\":1}", {}},
      {"garbage", {"record.json.corrupt-1700000000"}},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so what an earlier one left must go before the next is counted.
    for (const auto& name : moved_aside()) stdfs::remove(dir.path() / name);
    stdfs::remove(path);
    if (c.before) {
      ASSERT_TRUE(write_file_atomic(path, c.before).ok());
    }
    // The time is passed in, which makes the name of the file moved aside predictable: its seconds
    // become the suffix.
    ASSERT_TRUE(file.save("{\"new\":1}", 1700000000).ok());
    EXPECT_EQ(read_file(path).value_or(""), "{\"new\":1}");
    EXPECT_EQ(moved_aside(), c.aside) << (c.before ? c.before : "(none)");
  }
  // The damaged case comes last, so its file is still there after the loop.
  EXPECT_EQ(read_file(dir.path() / "record.json.corrupt-1700000000").value_or(""), "garbage");
}

TEST_F(RecordFileTest, CreateIfMissingNeverReplaces) {
  // The fallback is the opposite of the value expected, so an error fails the check as well.
  EXPECT_EQ(file.create_if_missing("{\"first\":1}").value_or(false), true);
  EXPECT_EQ(file.create_if_missing("{\"second\":1}").value_or(true), false);
  EXPECT_EQ(read_file(path).value_or(""), "{\"first\":1}");
}

// The update lock is one per file whatever the path's spelling, and a thread
// holding it may take it again.
TEST_F(RecordFileTest, UpdateLockIsSharedPerFileAndReentrant) {
  RecordFile same{dir.path() / "." / "record.json", starts_with_brace, "test"};
  auto held = file.lock_for_update();
  auto again = same.lock_for_update();  // the same thread: no deadlock
  std::atomic<bool> taken{false};
  std::thread other([&] {
    auto l = same.lock_for_update();
    taken = true;
  });
  // Gives the other thread time to try the lock. A slow machine can hide a broken lock here but
  // cannot make a working one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  // The lock was taken twice, so it must be released twice before the other thread gets it;
  // otherwise join() would never return.
  again.unlock();
  held.unlock();
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace quorril::fs
