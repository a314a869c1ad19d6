/*
 * Exercises the file helpers on a real file system, each test in its own temporary directory. It
 * covers replacing a file whole, keeping its permissions, renaming an unreadable file out of the
 * way and making a directory private to its owner.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorril::fs {
namespace {

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(*read_file(path), "second");
  // A temporary file left behind by either write would raise the count above one.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailsWithOsTextWhenDirectoryIsMissing) {
  TempDir dir;
  auto r = write_file_atomic(dir.path() / "missing" / "x.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("No such file"), std::string::npos);
}

TEST(AtomicWrite, KeepsTheModeOfAnExistingFile) {
  TempDir dir;
  auto path = dir.path() / "key.pem";
  ASSERT_TRUE(write_file_atomic(path, "a", 0600).ok());
  // No mode is passed here, so the 0600 set by the first write must survive from the file being
  // replaced.
  ASSERT_TRUE(write_file_atomic(path, "b").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MoveAside, KeepsTheUnreadableFileUnderANewName) {
  TempDir dir;
  auto path = dir.path() / "history.json";
  std::ofstream(path) << "{not json";
  auto moved = move_aside_corrupt(path, 1700000000);
  ASSERT_TRUE(moved.ok());
  // The second argument becomes the suffix: history.json with 1700000000 gives
  // history.json.corrupt-1700000000.
  EXPECT_EQ(moved->filename(), "history.json.corrupt-1700000000");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*read_file(*moved), "{not json");
}

TEST(PrivateDir, RefusesASymlinkAndTightensLoosePermissions) {
  TempDir dir;
  auto real = dir.path() / "real";
  std::filesystem::create_directory(real);
  ::chmod(real.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(real).ok());
  struct stat st {};
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The target already passed the check above with mode 0700, so only the link itself can cause
  // the refusal.
  auto link = dir.path() / "link";
  std::filesystem::create_directory_symlink(real, link);
  EXPECT_FALSE(ensure_private_dir(link).ok());
}

}  // namespace
}  // namespace quorril::fs
