/*
 * Checks which paths count as .quorril files and how their text is read and written. The extension
 * test passes bare strings and needs no files, while the fixture tests work on real files in a
 * temporary directory that is new for each test. Errors are compared by their full text, including
 * Linux errno numbers, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/quorril_file.h"
#include "core/fs.h"

namespace quorril::config {
namespace {

namespace stdfs = std::filesystem;

// The last path component decides: a trailing slash or "/." is ignored, and only its last dot
// starts the extension. "a..quorril" therefore has the stem "a." and passes, while ".quorril" is
// all stem and fails. The match is case-sensitive.
TEST(QuorrilExtension, OnlyTheFileNameDecides) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {
      {"config.quorril", true},
      {"/some/dir/my.settings.quorril", true},
      {"config.backup.quorril", true},
      {"a..quorril", true},
      {"dir/config.quorril/", true},
      {"dir/config.quorril/.", true},
      {"./config.quorril", true},
      // Linux names may hold a backslash: this one has the stem "dir\".
      {"dir\\.quorril", true},
      {"config.QUORRIL", false},
      {"config.quorril.txt", false},
      {"config.quorril.bak", false},
      {"config", false},
      {".quorril", false},
      {"dir/.quorril", false},
      {"config.quorril.", false},
      {"config.quorril/..", false},
      {"/", false},
      {".", false},
      {"", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed path
  // names the row that failed.
  for (const auto& c : cases) {
    auto r = check_quorril_extension(c.path);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.path;
    if (!r) {
      EXPECT_EQ(r.error().full(), "File must have a .quorril extension") << c.path;
    }
  }
}

class QuorrilFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  fs::TempDir dir_;
};

TEST_F(QuorrilFiles, WrittenTextReadsBackExactly) {
  // A byte-order mark, a two-byte character, a CRLF and an extra newline: trimming, stripping the
  // mark or translating line ends would each break the equality below.
  const std::string text = "\xEF\xBB\xBF{\"a\": \"\xC3\xA9\"}\r\n\n";
  ASSERT_TRUE(write_quorril_text(path("x.quorril"), text));
  EXPECT_EQ(read_quorril_text(path("x.quorril")).value(), text);
  // A second write replaces the content, an empty one leaves an empty file.
  ASSERT_TRUE(write_quorril_text(path("x.quorril"), ""));
  EXPECT_EQ(read_quorril_text(path("x.quorril")).value(), "");
}

TEST_F(QuorrilFiles, ReadFailuresCarryTheSystemText) {
  auto missing = read_quorril_text(path("none.quorril"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kNotFound);
  EXPECT_EQ(missing.error().full(), "No such file or directory (os error 2)");

  // Written through the fs layer so that the invalid bytes reach the disk whatever
  // write_quorril_text does with such text. The byte 0xFF cannot occur in UTF-8.
  ASSERT_TRUE(fs::write_file_atomic(dir_.path() / "bad.quorril", "{\"a\": \"\xFF\"}"));
  auto bad = read_quorril_text(path("bad.quorril"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(), "stream did not contain valid UTF-8");

  // Linux lets a directory be opened for reading and fails only at the read itself, so the error
  // has to be picked up there too.
  stdfs::create_directory(dir_.path() / "d.quorril");
  auto directory = read_quorril_text(path("d.quorril"));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().full(), "Is a directory (os error 21)");
}

TEST_F(QuorrilFiles, WriteFailuresCreateNothingAndKeepWhatWasThere) {
  auto no_dir = write_quorril_text(path("missing/x.quorril"), "{}");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().full(), "No such file or directory (os error 2)");
  // A missing parent directory is an error and is not created along the way.
  EXPECT_FALSE(stdfs::exists(dir_.path() / "missing"));

  stdfs::create_directory(dir_.path() / "d.quorril");
  auto directory = write_quorril_text(path("d.quorril"), "{}");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().full(), "Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::is_directory(dir_.path() / "d.quorril"));
  // An empty directory shows that the failed write left no temporary file inside it.
  EXPECT_TRUE(stdfs::is_empty(dir_.path() / "d.quorril"));
}

TEST_F(QuorrilFiles, WritingThroughASymbolicLinkKeepsTheLink) {
  ASSERT_TRUE(write_quorril_text(path("real.quorril"), "old"));
  stdfs::create_symlink(dir_.path() / "real.quorril", dir_.path() / "link.quorril");
  // Renaming a new file onto the link's own path would replace the link and leave "old" in
  // real.quorril, so the write has to land on the link's target.
  ASSERT_TRUE(write_quorril_text(path("link.quorril"), "new"));
  EXPECT_TRUE(stdfs::is_symlink(dir_.path() / "link.quorril"));
  EXPECT_EQ(read_quorril_text(path("real.quorril")).value(), "new");
}

}  // namespace
}  // namespace quorril::config
