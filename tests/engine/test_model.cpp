// Finding the model directory and the other shipped resources.
#include "model/model.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/engine.h"
#include "core/fs.h"
#include "core/log.h"

namespace quorril::model {
namespace {

namespace stdfs = std::filesystem;

// Each test builds its own tree in a temporary directory. `root` must stay declared before `app`,
// because the handle's initialiser reads `root.path()`; in reverse order the handle is also
// destroyed before the directory.
struct Layout {
  fs::TempDir root{"quorril-model"};
  AppHandle app = AppHandle::for_test(root.path());
  stdfs::path res() const { return *app.resource_dir(); }
  // Creates missing parents too and returns the path it was given, so one call both arranges a
  // location and supplies the value to expect.
  stdfs::path make_dir(const stdfs::path& p) const {
    stdfs::create_directories(p);
    return p;
  }
};

TEST(FindModelInResources, SearchesUpResourcesThenResources) {
  Layout l;
  EXPECT_FALSE(find_model_in_resources(l.app, kModelDirName));
  auto plain = l.make_dir(l.res() / "resources" / kModelDirName);
  EXPECT_EQ(find_model_in_resources(l.app, kModelDirName), plain);
  // `plain` is still on disk here, so getting `up` back proves the order of the candidates and not
  // merely that the directory exists.
  auto up = l.make_dir(l.res() / "_up_" / "resources" / kModelDirName);
  EXPECT_EQ(find_model_in_resources(l.app, kModelDirName), up) << "the first candidate wins";
  // A plain file counts too, and so do nested names.
  ASSERT_TRUE(fs::write_file_atomic(l.res() / "resources" / "tokenizer.json", "{}").ok());
  EXPECT_EQ(find_model_in_resources(l.app, "tokenizer.json"),
            l.res() / "resources" / "tokenizer.json");
  l.make_dir(l.res() / "resources" / "audio");
  ASSERT_TRUE(
      fs::write_file_atomic(l.res() / "resources" / "audio" / "start_record.mp3", "x").ok());
  EXPECT_EQ(find_model_in_resources(l.app, "audio/start_record.mp3"),
            l.res() / "resources" / "audio" / "start_record.mp3");
  // The tokenizer inside the model directory is not found by name.
  stdfs::remove(l.res() / "resources" / "tokenizer.json");
  // With the copy in `resources` removed, the one remaining tokenizer.json lies a level deeper.
  // The name is joined to the resource folders and no subdirectory is searched, so the lookup
  // comes back empty.
  ASSERT_TRUE(fs::write_file_atomic(up / "tokenizer.json", "{}").ok());
  EXPECT_FALSE(find_model_in_resources(l.app, "tokenizer.json"));
}

TEST(FindModelInResources, NeverLeavesTheResourceDirectory) {
  Layout l;
  // Targets that exist outside the searched folders.
  l.make_dir(l.res() / "secret");
  // The target has to exist: `resources/../secret/key` would resolve to this file, so an empty
  // result must come from refusing the name and not from a failed existence check.
  ASSERT_TRUE(fs::write_file_atomic(l.res() / "secret" / "key", "x").ok());
  l.make_dir(l.res() / "resources");
  const char* names[] = {"../secret/key",
                         "audio/../../secret/key",
                         "..",
                         "/etc/passwd",
                         "..\\secret\\key",
                         "C:/Windows",
                         ""};
  for (const char* n : names) EXPECT_FALSE(find_model_in_resources(l.app, n)) << n;
  // The explicit length of 4 keeps the NUL inside the view; built from a plain C string, the name
  // would end at "key".
  EXPECT_FALSE(find_model_in_resources(l.app, std::string_view("key\0", 4)));
  EXPECT_TRUE(is_safe_resource_name("smartmic/index.html"));
  EXPECT_TRUE(is_safe_resource_name("a/./b"));
  // A `..` component is refused even though `a/..` would lexically stay within the folder, while
  // `.` components are accepted.
  EXPECT_FALSE(is_safe_resource_name("a/.."));
}

TEST(BundlePathMapping, MapsParentsAndRoots) {
  const stdfs::path base = "/r";
  // Each leading `..` becomes a directory named `_up_`, `.` components vanish and a root becomes
  // `_root_`, so the result stays below the base. This is where the `_up_/resources` candidate of
  // the lookups gets its name.
  EXPECT_EQ(map_bundle_path(base, "../resources/x"), stdfs::path("/r/_up_/resources/x"));
  EXPECT_EQ(map_bundle_path(base, "./a/./b"), stdfs::path("/r/a/b"));
  EXPECT_EQ(map_bundle_path(base, "/abs"), stdfs::path("/r/_root_/abs"));
}

TEST(ResolveModelDir, SearchOrderAndLogs) {
  Layout l;
  // The location messages are logged at Debug, so the level is raised before any capture and put
  // back to Info at the end.
  log::set_max_level(log::Level::Debug);
  auto missing = resolve_model_dir(l.app);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            "Model 'parakeet-tdt-0.6b-v3-int8' not found in any expected location. Please ensure "
            "the model is "
            "in the resources folder.");

  // The executable's "_up_/resources" (the same place as the first resource
  // candidate here, where the executable lies in the resource directory).
  auto data_dir = l.make_dir(*l.app.app_data_dir() / "resources" / kModelDirName);
  {
    log::Capture c;
    // An error turns into an empty path, which shows up as a mismatch instead of reading a value
    // that is not there.
    EXPECT_EQ(resolve_model_dir(l.app).value_or(stdfs::path()), data_dir);
    EXPECT_TRUE(
        c.contains(log::Level::Debug, "Model found at fallback location: " + data_dir.string()));
  }
  // The application data copy stays in place, so this step shows that the resource directory takes
  // precedence over it.
  auto shipped = l.make_dir(l.res() / "resources" / kModelDirName);
  {
    log::Capture c;
    EXPECT_EQ(resolve_model_dir(l.app).value_or(stdfs::path()), shipped);
    EXPECT_TRUE(c.contains(log::Level::Debug, "Model found at: " + shipped.string()));
  }
  log::set_max_level(log::Level::Info);
}

TEST(ResolveModelDir, DevLocationBesideTheExecutable) {
  Layout l;
  AppPaths p = l.app.paths();
  // Moving the executable to `dev/bin` separates its `_up_/resources` from the one in the resource
  // directory, where nothing is created. The search therefore has to reach the candidate beside
  // the executable.
  p.executable = l.root.path() / "dev" / "bin" / "quorril";
  l.app.set_paths(p);
  auto dev = l.make_dir(l.root.path() / "dev" / "bin" / "_up_" / "resources" / kModelDirName);
  log::set_max_level(log::Level::Debug);
  log::Capture c;
  EXPECT_EQ(resolve_model_dir(l.app).value_or(stdfs::path()), dev);
  EXPECT_TRUE(c.contains("Model found at dev location: "));
  log::set_max_level(log::Level::Info);
}

TEST(ResolveModelDir, UnknownAppDataDirectoryStopsTheSearch) {
  Layout l;
  AppPaths p = l.app.paths();
  p.app_data_dir.clear();
  l.app.set_paths(p);
  l.make_dir(l.res() / "_up_" / "resources" / kModelDirName);
  EXPECT_TRUE(resolve_model_dir(l.app).ok()) << "found before the data directory is needed";
  stdfs::remove_all(l.res() / "_up_");
  // With the shipped model gone, the search gets as far as the data directory. Its unknown path is
  // reported as the error, in place of the usual "not found" message.
  auto r = resolve_model_dir(l.app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "unknown path: application data directory");
}

TEST(EngineCommands, AvailabilityAndPath) {
  Layout l;
  commands::Invocation inv{l.app, commands::Json::object(), "main", ""};
  auto no_state = commands::get_model_path(inv);
  ASSERT_FALSE(no_state.ok());
  EXPECT_NE(no_state.error().full().find("state not managed for field `model`"), std::string::npos);

  l.app.state().manage(std::make_shared<Model>());
  // A missing model is an ordinary `false` for this command, whereas `get_model_path` below turns
  // the same situation into an error.
  EXPECT_EQ(commands::is_model_available(inv).value_or(commands::Json()), false);
  auto err = commands::get_model_path(inv);
  ASSERT_FALSE(err.ok());
  // `rfind` with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(err.error().full().rfind("Model 'parakeet-tdt-0.6b-v3-int8' not found", 0), 0u);

  auto dir = l.make_dir(l.res() / "resources" / kModelDirName);
  EXPECT_EQ(commands::is_model_available(inv).value_or(commands::Json()), true);
  EXPECT_EQ(commands::get_model_path(inv).value_or(commands::Json()), dir.string());
  stdfs::remove_all(dir);
  EXPECT_EQ(commands::is_model_available(inv).value_or(commands::Json()), false) << "no caching";
  l.app.state().replace<Model>(nullptr);  // the Model holds the handle that holds it
}

}  // namespace
}  // namespace quorril::model
