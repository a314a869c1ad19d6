// The Windows file primitives on real folders of the Wine prefix: atomic
// replacement, access lists private to the user, links refused, and names
// outside Latin script.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "platform/files.h"
#include "platform/windows/private_access.h"
#include "platform/windows/wide_text.h"

namespace quorril::platform {
namespace {
namespace stdfs = std::filesystem;

// Gives each test a folder of its own, so that tests which count entries or expect a missing file
// are not disturbed by others.
class WindowsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fs::create_unique_dir(stdfs::temp_directory_path(), "files-test");
    ASSERT_TRUE(made.ok()) << made.error().full();
    dir_ = *made;
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a file that is still open cannot turn the
    // clean-up into a failure of the test.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  stdfs::path dir_;
};

// The grantees of the access list of `path`, as security identifiers.
std::vector<std::string> grantees(const stdfs::path& path) {
  // Points into the block returned through sd, so it is not freed by itself and must not be used
  // after sd is freed.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> out;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    // A marker that equals no security identifier, so a caller that compares identifiers takes an
    // unreadable list as not private.
    return {"(unreadable)"};
  }
  // A missing list gives everybody full access in Windows. It yields no grantees here, and
  // private_to_user then answers false because the user is not named.
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    // Entries that deny access grant nothing and are passed over.
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    // The identifier is stored inside the entry and begins at SidStart, so its address serves as
    // the pointer to it. The text is allocated by the call and has to be freed with LocalFree.
    if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      out.push_back(windows::to_utf8(text));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  return out;
}

// Whether the current user may open `path` and nobody else may, the system
// account aside (Wine always lists it, as the owner of every file's mode).
bool private_to_user(const stdfs::path& path) {
  const std::string user = *windows::current_user_sid();
  bool has_user = false;
  for (const auto& sid : grantees(path)) {
    if (sid == user) {
      has_user = true;
    } else if (sid != "S-1-5-18") {
      // One foreign grantee is enough. The user together with S-1-5-18 passes, whereas the user
      // together with S-1-1-0, which stands for everyone, fails.
      return false;
    }
  }
  // The user has to be named: an empty list, or one with the system account alone, is not private
  // to the user.
  return has_user;
}

// Counts the direct entries, with a subfolder as one, so that a forgotten temporary file next to
// the target shows in the number.
size_t entries_in(const stdfs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

TEST_F(WindowsFiles, ReplaceWritesTheNewContentAndLeavesNoTemporaryFile) {
  auto path = dir_ / "settings.json";
  ASSERT_TRUE(fs::write_file_atomic(path, "old").ok());
  // The first write creates the file, this one has to replace an existing one, which is the harder
  // case on Windows.
  ASSERT_TRUE(fs::write_file_atomic(path, "new content").ok());
  EXPECT_EQ(*fs::read_file(path), "new content");
  EXPECT_EQ(entries_in(dir_), 1u);
}

TEST_F(WindowsFiles, ReplaceIntoAMissingFolderFailsAsNotFound) {
  auto r = fs::write_file_atomic(dir_ / "missing" / "a.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind() == fs::kNotFound) << r.error().full();
  // Windows reports 3 for a missing folder on the way and 2 for a missing file. Both the kind and
  // the system's number have to survive in the error, and the folder is not created on the fly.
  EXPECT_NE(r.error().message().find("(os error 3)"), std::string::npos) << r.error().full();
}

TEST_F(WindowsFiles, PrivateModeGivesTheUserAloneAccessAndReplacingKeepsIt) {
  auto path = dir_ / "key.pem";
  ASSERT_TRUE(fs::write_private_file_atomic(path, "secret").ok());
  EXPECT_TRUE(private_to_user(path)) << testing::PrintToString(grantees(path));
  // A later write that keeps the existing mode keeps the private list.
  ASSERT_TRUE(fs::write_file_atomic(path, "secret 2").ok());
  EXPECT_TRUE(private_to_user(path)) << testing::PrintToString(grantees(path));
  EXPECT_EQ(*fs::read_file(path), "secret 2");
}

TEST_F(WindowsFiles, ReadOfAMissingFileIsNotFound) {
  auto r = fs::read_file(dir_ / "none.json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().kind() == fs::kNotFound);
}

TEST_F(WindowsFiles, PrivateDirIsCreatedWithParentsAndRefusesAFile) {
  auto nested = dir_ / "a" / "b";
  // Neither "a" nor "b" exists yet, so one call has to make both.
  ASSERT_TRUE(fs::ensure_private_dir(nested).ok());
  EXPECT_TRUE(stdfs::is_directory(nested));
  EXPECT_TRUE(private_to_user(nested)) << testing::PrintToString(grantees(nested));
  ASSERT_TRUE(fs::ensure_private_dir(nested).ok()) << "a second call accepts it";

  auto file = dir_ / "plain";
  ASSERT_TRUE(fs::write_file_atomic(file, "x").ok());
  // The path exists but is a file, so its mere existence must not be taken for success.
  auto r = fs::ensure_private_dir(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), file.string() + " is not a directory");
}

TEST_F(WindowsFiles, PrivateDirRefusesALink) {
  auto real = dir_ / "real";
  stdfs::create_directory(real);
  auto link = dir_ / "link";
  // Creating a link may need a right that the user lacks, and a call that succeeds may still leave
  // something that does not look like a link. Both cases are sorted out below before the real
  // check.
  const bool made = CreateSymbolicLinkW(link.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY);
  // Reports the attributes of the link itself, not of its target, so a real link shows the reparse
  // point flag.
  const DWORD attributes = GetFileAttributesW(link.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system makes no directory links it reports as such (Wine)";
  }
  // The target is a proper folder, so a check that followed the link would accept it.
  auto r = fs::ensure_private_dir(link);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), link.string() + " is not a directory");
}

TEST_F(WindowsFiles, UniqueDirsAreDistinctAndPrivate) {
  auto a = fs::create_unique_dir(dir_, "rec");
  auto b = fs::create_unique_dir(dir_, "rec");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Finding the text at position 0 means that the name starts with it: the given prefix, a hyphen,
  // then the part that makes it unique.
  EXPECT_EQ(a->filename().string().rfind("rec-", 0), 0u);
  EXPECT_TRUE(private_to_user(*a)) << testing::PrintToString(grantees(*a));
}

TEST_F(WindowsFiles, PrivateFileRefusesAnExistingPathAndWritesAtOffsetsInPlace) {
  auto path = dir_ / "upload.part";
  auto file = PrivateFile::create_new(path);
  ASSERT_TRUE(file.ok()) << file.error().full();
  ASSERT_TRUE(file->write_all("hello", 5).ok());
  // Turns "hello" into "Jello" without moving the place for the next write_all. Had it moved to 1,
  // the following " world" would give "J world".
  ASSERT_TRUE(file->write_at(0, "J", 1).ok());
  // The position stays after "hello".
  ASSERT_TRUE(file->write_all(" world", 6).ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(*fs::read_file(path), "Jello world");
  EXPECT_TRUE(private_to_user(path)) << testing::PrintToString(grantees(path));

  // The file is closed by now, so the refusal comes from the path being taken, not from a handle
  // that is still open.
  auto again = PrivateFile::create_new(path);
  EXPECT_FALSE(again.ok());
}

TEST_F(WindowsFiles, TruncateEmptiesTheFileItsWriterKeepsOpen) {
  auto path = dir_ / "quorril.log";
  // Append access makes each write go to the current end of the file. Sharing reads, writes and
  // deletion lets the truncation open the file while this handle exists.
  HANDLE writer = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(writer, "before\n", 7, &n, nullptr);
  ASSERT_TRUE(truncate_in_place(path).ok());
  // The end is at 0 again, so this text starts the file. A writer that kept its own offset would
  // write at 7 and leave seven zero bytes in front.
  WriteFile(writer, "after\n", 6, &n, nullptr);
  CloseHandle(writer);
  EXPECT_EQ(*fs::read_file(path), "after\n");
}

TEST_F(WindowsFiles, NamesOutsideLatinScriptRoundTrip) {
  // The u8 prefix fixes the encoding as UTF-8, so the name does not depend on the code page of the
  // system.
  auto folder = dir_ / stdfs::path(u8"модель 模型");
  ASSERT_TRUE(fs::ensure_private_dir(folder).ok());
  auto path = folder / stdfs::path(u8"réglages.json");
  ASSERT_TRUE(fs::write_private_file_atomic(path, "{}").ok());
  auto back = fs::read_file(path);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, "{}");
  // Compared as wide text as the folder stores it, which also catches a name that was garbled the
  // same way on writing and on reading.
  EXPECT_EQ(stdfs::directory_iterator(folder)->path().filename().wstring(), L"réglages.json");
}

}  // namespace
}  // namespace quorril::platform
