// The Unix half of the process services and of the file primitives that
// core's own tests do not reach: the user's folders from the environment,
// the executable, a thread with a large stack or a name, a failed restart,
// and writes in place.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/fs.h"
#include "platform/files.h"

namespace quorril::platform {
namespace {
namespace stdfs = std::filesystem;

// Sets the variables the folders come from for one scope; unset when empty.
class Environment {
 public:
  // The five variables are all taken over, named in the map or not, so that a value from the
  // session running the tests cannot leak into a case. An object built later must be destroyed
  // first, or the old values come back wrong.
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const char* name :
         {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
      const char* old = std::getenv(name);
      // The value is copied at once because a later setenv or unsetenv may change the text getenv
      // points to. An unset variable is saved as nullopt, which keeps it apart from one set to the
      // empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      auto it = values.find(name);
      if (it == values.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  // Runs on every way out of the scope, including the return a failed ASSERT makes. A variable
  // that was not set is removed again, not left empty.
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the same variables a second time, perhaps over values set since.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ApplicationFolders, FollowTheXdgVariablesAndFallBackUnderHome) {
  struct Case {
    const char* rule;
    std::map<std::string, std::string> env;
    const char* data;
    const char* logs;
    const char* temp;
  };
  // An expected "" is the empty path, meaning that the folder is unknown. The temporary folder
  // ends in tmp only when it lies under a cache folder: /r gives /r/app.id, but /c gives
  // /c/app.id/tmp.
  const Case cases[] = {
      {"every variable set",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_RUNTIME_DIR", "/r"},
        {"XDG_CACHE_HOME", "/c"}},
       "/d/app.id",
       "/s/app.id/logs",
       "/r/app.id"},
      {"home alone",
       {{"HOME", "/h"}},
       "/h/.local/share/app.id",
       "/h/.local/state/app.id/logs",
       "/h/.cache/app.id/tmp"},
      {"no runtime folder: the cache one",
       {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}},
       "/h/.local/share/app.id",
       "/h/.local/state/app.id/logs",
       "/c/app.id/tmp"},
      {"relative values are ignored",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "d"},
        {"XDG_STATE_HOME", "s"},
        {"XDG_RUNTIME_DIR", "r"},
        {"XDG_CACHE_HOME", "c"}},
       "/h/.local/share/app.id",
       "/h/.local/state/app.id/logs",
       "/h/.cache/app.id/tmp"},
      {"no home: nothing is known", {{"HOME", "relative"}}, "", "", ""},
      {"no home, but the variables", {{"XDG_DATA_HOME", "/d"}, {"XDG_RUNTIME_DIR", "/r"}},
       "/d/app.id", "", "/r/app.id"},
  };
  for (const auto& c : cases) {
    // Must stand before the call, which reads the variables. It ends with each turn of the loop,
    // so every case starts from the original environment.
    Environment env(c.env);
    auto folders = application_folders("app.id");
    EXPECT_EQ(folders.data, stdfs::path(c.data)) << c.rule;
    EXPECT_EQ(folders.logs, stdfs::path(c.logs)) << c.rule;
    EXPECT_EQ(folders.temp, stdfs::path(c.temp)) << c.rule;
  }
}

TEST(Process, ExecutablePathIsThisTestProgram) {
  auto exe = executable_path();
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "core_tests");
}

// 12 MiB of stack would overflow a thread of the default 8 MiB.
TEST(Process, RunWithStackGivesTheWorkItsStack) {
  // Filled by the work and read here without a lock, so the test relies on run_with_stack
  // returning only after the work has ended.
  size_t sum = 0;
  auto r = run_with_stack(32u << 20, [&] {
    volatile char big[12u << 20];
    // One byte in each 4096 is written, so the whole array is really touched: 12 MiB / 4096 = 3072
    // writes, which is also the sum expected below. Volatile keeps the compiler from dropping the
    // array.
    for (size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    for (size_t i = 0; i < sizeof big; i += 4096) sum += static_cast<size_t>(big[i]);
  });
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(sum, (12u << 20) / 4096);
}

TEST(Process, ThreadNamesAreCutToWhatTheKernelKeeps) {
  // Linux keeps 15 characters and a closing null, so the 17 of "streaming-preview" lose their last
  // two. A thread of its own takes the name, which leaves the test's thread as it was, and join()
  // makes reading this string after it well defined.
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("streaming-preview");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  });
  t.join();
  EXPECT_EQ(seen, "streaming-previ");
}

TEST(Process, AFailedRestartReturnsTheSystemsText) {
  fs::TempDir dir;
  // The temporary folder is new and empty, so the program cannot exist and the system answers
  // ENOENT, which is error 2.
  Error e = restart_process(dir.path() / "missing", {"missing", "--hidden"});
  EXPECT_EQ(e.full(), "No such file or directory (os error 2)");
}

TEST(PrivateFile, WritesAtOffsetsWithoutMovingThePosition) {
  fs::TempDir dir;
  auto path = dir.path() / "upload.part";
  auto file = PrivateFile::create_new(path);
  ASSERT_TRUE(file.ok()) << file.error().full();
  ASSERT_TRUE(file->write_all("hello").ok());
  // The position is 5 after "hello" and must stay there. Had this write moved it to 1, the next
  // one would leave "J world".
  ASSERT_TRUE(file->write_at(0, "J", 1).ok());
  ASSERT_TRUE(file->write_all(" world").ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_TRUE(file->close().ok()) << "a second close is harmless";
  EXPECT_FALSE(file->write_all("x").ok());
  EXPECT_EQ(*fs::read_file(path), "Jello world");
}

TEST(TruncateInPlace, NeverFollowsALink) {
  fs::TempDir dir;
  auto target = dir.path() / "victim";
  // The temporary stream closes at the end of this statement, so "keep" is in the file before the
  // link to it is used.
  std::ofstream(target) << "keep";
  stdfs::create_symlink(target, dir.path() / "quorril.log");
  // A refusal alone would not prove enough, since the target could have been emptied before the
  // error; its text is therefore read back too.
  auto r = truncate_in_place(dir.path() / "quorril.log");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(*fs::read_file(target), "keep");
  auto missing = truncate_in_place(dir.path() / "none.log");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), fs::kNotFound);
}

}  // namespace
}  // namespace quorril::platform
