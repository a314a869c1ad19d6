/*
 * Calls the two file commands directly with JSON arguments, the way an invocation from the main
 * window would carry them, and checks their results against the disk. A write followed by a read
 * must return the same text, a refused call must create nothing, and bytes that are not UTF-8 are
 * an error. The tests share a temporary directory that also serves as the app's data directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command.h"
#include "commands/config.h"
#include "core/fs.h"

namespace quorril::commands {
namespace {

namespace stdfs = std::filesystem;

class QuorrilFileCommands : public ::testing::Test {
 protected:
  Invocation call(Json args) const { return Invocation{app_, std::move(args), "main", ""}; }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }

  // Declared before app_, which is built from its path.
  fs::TempDir dir_;
  AppHandle app_ = AppHandle::for_test(dir_.path());
};

TEST_F(QuorrilFileCommands, AreRegistered) {
  EXPECT_TRUE(CommandTable::instance().find("read_quorril_file"));
  EXPECT_TRUE(CommandTable::instance().find("write_quorril_file"));
}

TEST_F(QuorrilFileCommands, WriteThenReadGivesTheSameText) {
  const std::string content =
      "{\n  \"version\": 1,\n  \"categories\": {\"dictionary\": [\"Zoë\"]}\n}";
  auto w =
      write_quorril_file(call({{"filePath", path("my.settings.quorril")}, {"content", content}}));
  ASSERT_TRUE(w) << w.error().full();
  // A successful write answers with JSON null; the content is then checked on disk before the read
  // command is tried, so the two commands cannot hide each other's mistakes.
  EXPECT_TRUE(w->is_null());
  EXPECT_EQ(fs::read_file(path("my.settings.quorril")).value(), content);
  auto r = read_quorril_file(call({{"filePath", path("my.settings.quorril")}}));
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, Json(content));
}

// The extension is compared exactly: capitals and a trailing dot are both refused. System errors
// come back as the bare system text, without the path.
TEST_F(QuorrilFileCommands, RefusalsTouchNoFile) {
  struct Case {
    const char* name;
    Json args;
    bool write;
    std::string error;
  } cases[] = {
      {"read: wrong extension",
       {{"filePath", path("config.QUORRIL")}},
       false,
       "File must have a .quorril extension"},
      {"write: wrong extension",
       {{"filePath", path("config.quorril.")}, {"content", "{}"}},
       true,
       "File must have a .quorril extension"},
      {"read: missing file",
       {{"filePath", path("none.quorril")}},
       false,
       "No such file or directory (os error 2)"},
      {"write: missing directory",
       {{"filePath", path("no/dir.quorril")}, {"content", "{}"}},
       true,
       "No such file or directory (os error 2)"},
      {"write: content not a string", {{"filePath", path("a.quorril")}, {"content", 5}}, true, ""},
      {"write: no content", {{"filePath", path("a.quorril")}}, true, ""},
      {"read: no path", Json::object(), false, ""},
  };
  for (const auto& c : cases) {
    auto r = c.write ? write_quorril_file(call(c.args)) : read_quorril_file(call(c.args));
    ASSERT_FALSE(r) << c.name;
    // An empty error in the table means that only the start of the message is checked, since the
    // rest depends on which argument is missing or has the wrong type.
    if (c.error.empty()) {
      EXPECT_EQ(r.error().full().rfind("invalid args `", 0), 0u)
          << c.name << ": " << r.error().full();
    } else {
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
  // "a.quorril" shows that the arguments are checked before the file is opened, and "no" that a
  // missing parent directory is not created.
  for (const char* name : {"config.QUORRIL", "config.quorril.", "a.quorril", "no"}) {
    EXPECT_FALSE(stdfs::exists(dir_.path() / name)) << name;
  }
}

TEST_F(QuorrilFileCommands, ReadingInvalidUtf8Fails) {
  // 0x80 and 0x81 are continuation bytes, which cannot begin a UTF-8 character.
  ASSERT_TRUE(fs::write_file_atomic(path("x.quorril"), "\x80\x81"));
  EXPECT_EQ(read_quorril_file(call({{"filePath", path("x.quorril")}})).error().full(),
            "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quorril::commands
