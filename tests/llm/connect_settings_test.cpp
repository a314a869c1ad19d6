// llm_connect.json: the file form, the strict reader, the lenient loader with
// its upgrades of older layouts, and the command-mode migration.
#include "llm/connect_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/fs.h"

namespace quorril::llm {
namespace {
namespace stdfs = std::filesystem;

class SettingsFile : public ::testing::Test {
 protected:
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  stdfs::path data = dir.path() / "app_data";
  stdfs::path file = data / "llm_connect.json";

  void put(std::string_view text) {
    ASSERT_TRUE(fs::create_dir_all(data).ok());
    ASSERT_TRUE(fs::write_file_atomic(file, text).ok());
  }
  std::string on_disk() { return fs::read_file(file).value_or("<missing>"); }
  // The texts of the files moved aside, which are then removed.
  std::vector<std::string> take_moved_aside() {
    std::vector<std::string> texts;
    for (const auto& e : stdfs::directory_iterator(data)) {
      if (e.path().filename().string().rfind("llm_connect.json.corrupt-", 0) != 0) continue;
      texts.push_back(fs::read_file(e.path()).value_or("<unreadable>"));
      stdfs::remove(e.path());
    }
    return texts;
  }
};

LLMConnectSettings upgraded_default() {
  LLMConnectSettings s;
  s.modes.push_back(
      {"General", kDefaultCorrectionPrompt, "", LLMProvider::Local, "jovrek general"});
  return s;
}

TEST(LlmConnectForm, DefaultCorrectionPromptIsEighteenLinesOf850Bytes) {
  std::string p = kDefaultCorrectionPrompt;
  EXPECT_EQ(p.size(), 850u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 18);
  EXPECT_EQ(p.rfind("<input>{{TRANSCRIPT}}</input>\n"), p.size() - 30);
}

TEST(LlmConnectForm, PrettyAndCompactFormsKeepKeyOrderAndOmitEmptyLegacyKeys) {
  LLMConnectSettings s;
  s.modes.push_back({"Mail", "p", "m", LLMProvider::Remote, ""});
  s.active_mode_index = 7;
  EXPECT_EQ(
      serialize_llm_connect_settings(s),
      R"({"url":"http://127.0.0.1:11434/api","modes":[{"name":"Mail","prompt":"p","model":"m",)"
      R"("provider":"remote","wake_word":""}],"active_mode_index":7,"onboarding_completed":false,)"
      R"("enabled":false,"remote_url":"","remote_privacy_acknowledged":false,)"
      R"("command":{"provider":"local","model":"","enabled":false}})");
  s.modes.clear();
  s.model = "legacy";
  std::string pretty = llm_connect_settings_to_pretty(s);
  EXPECT_EQ(
      pretty.rfind("{\n  \"url\": \"http://127.0.0.1:11434/api\",\n  \"model\": \"legacy\",\n", 0),
      0u);
  EXPECT_NE(pretty.find("\n  \"modes\": [],\n"), std::string::npos);
  EXPECT_EQ(pretty.find("\"prompt\""), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}

TEST(LlmConnectForm, StrictReaderRefusesTheWholeDocument) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case invalid[] = {
      {"empty", ""},
      {"blank", "   \n\t"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"not an object", "[]"},
      {"mode without model", R"({"modes":[{"name":"a","prompt":"b"}]})"},
      {"provider in another case",
       R"({"modes":[{"name":"a","prompt":"b","model":"c","provider":"Remote"}]})"},
      {"null text", R"({"url":null})"},
      {"null wake word", R"({"modes":[{"name":"a","prompt":"b","model":"c","wake_word":null}]})"},
      {"negative index", R"({"active_mode_index":-1})"},
      {"fractional index", R"({"active_mode_index":1.5})"},
      {"index written as a float", R"({"active_mode_index":1.0})"},
      {"duplicate key", R"({"enabled":true,"enabled":false})"},
      {"duplicate nested key", R"({"command":{"model":"a","model":"b"}})"},
      {"command not an object", R"({"command":[]})"},
      {"boolean as string", R"({"enabled":"true"})"},
      {"command provider unknown", R"({"command":{"provider":"cloud"}})"},
  };
  for (const auto& c : invalid) EXPECT_FALSE(parse_llm_connect_settings(c.text).ok()) << c.name;

  auto ok = parse_llm_connect_settings(
      " \r\n{\"unknown\":1,\"modes\":[{\"name\":\"a\",\"prompt\":\"b\",\"model\":\"c\",\"extra\":"
      "true}],"
      "\"active_mode_index\":18446744073709551615,\"command\":{}}\n");
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(ok->modes.size(), 1u);
  EXPECT_EQ(ok->modes[0].provider, LLMProvider::Local);
  EXPECT_EQ(ok->modes[0].wake_word, "");
  EXPECT_EQ(ok->active_mode_index, UINT64_MAX);
  EXPECT_EQ(ok->url, kDefaultOllamaUrl);
}

TEST_F(SettingsFile, NoFileGivesTheGeneralModeAndWritesIt) {
  auto s = load_llm_connect_settings(app);
  EXPECT_EQ(s, upgraded_default());
  EXPECT_EQ(on_disk(), llm_connect_settings_to_pretty(upgraded_default()));
  // The written file is stable: loading again changes nothing.
  auto before = on_disk();
  EXPECT_EQ(load_llm_connect_settings(app), s);
  EXPECT_EQ(on_disk(), before);
}

// The damaged file is kept beside the new one, byte for byte, for the user
// to recover what it held.
TEST_F(SettingsFile, InvalidFilesAreMovedAsideBeforeTheUpgradedDefaultReplacesThem) {
  const char* texts[] = {"",
                         "    ",
                         "\xEF\xBB\xBF{}",
                         R"({"modes":[{"name":"a","prompt":"b"}]})",
                         "\xFF\xFE not utf-8",
                         R"({"enabled":true,"enabled":true,"onboarding_completed":true})"};
  for (const char* t : texts) {
    put(t);
    EXPECT_EQ(load_llm_connect_settings(app), upgraded_default()) << t;
    EXPECT_EQ(on_disk(), llm_connect_settings_to_pretty(upgraded_default())) << t;
    EXPECT_EQ(take_moved_aside(), std::vector<std::string>{t}) << t;
  }
  // An older layout is upgraded in place: nothing is moved aside.
  put(R"({"url":"http://h/api","model":"m","prompt":"p"})");
  (void)load_llm_connect_settings(app);
  EXPECT_TRUE(take_moved_aside().empty());
}

// Concurrent changes of different modes all survive: each load-change-save
// holds the file's update lock.
TEST_F(SettingsFile, ConcurrentUpdatesNeverUndoEachOther) {
  auto base = upgraded_default();
  base.modes.resize(4, base.modes[0]);
  ASSERT_TRUE(save_llm_connect_settings(app, base).ok());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        auto r = update_llm_connect_settings(app, [&](LLMConnectSettings& s) {
          s.modes[i].wake_word = "word " + std::to_string(i) + " " + std::to_string(round);
          return true;
        });
        ASSERT_TRUE(r.ok()) << r.error().full();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto after = load_llm_connect_settings(app);
  ASSERT_EQ(after.modes.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(after.modes[i].wake_word, "word " + std::to_string(i) + " 24");
}

TEST_F(SettingsFile, OlderLayoutsAreUpgradedAndSaved) {
  struct Case {
    const char* name;
    const char* file;
    const char* general_prompt;  // null: the default prompt
    bool enabled;                // enabled and command.enabled
    const char* command_model;
  };
  const Case cases[] = {
      {"completed set-up",
       R"({"url":"http://h/api","model":"m","prompt":"p","onboarding_completed":true})", "p", true,
       "m"},
      {"set-up not completed",
       R"({"url":"http://h/api","model":"m","prompt":"p","onboarding_completed":false})", "p",
       false, ""},
      {"set-up flag absent", R"({"url":"http://h/api","model":"m","prompt":"p"})", "p", false, ""},
      {"blank prompt", R"({"model":"m","prompt":" \n\u3000","onboarding_completed":true})", nullptr,
       true, "m"},
  };
  for (const auto& c : cases) {
    put(c.file);
    auto s = load_llm_connect_settings(app);
    ASSERT_EQ(s.modes.size(), 1u) << c.name;
    const auto& g = s.modes[0];
    EXPECT_EQ(g.name, "General");
    EXPECT_EQ(g.prompt, c.general_prompt ? c.general_prompt : kDefaultCorrectionPrompt) << c.name;
    EXPECT_EQ(g.model, "m");
    EXPECT_EQ(g.wake_word, "jovrek general");
    EXPECT_EQ(s.prompt, "");
    EXPECT_EQ(s.model, "m");
    EXPECT_EQ(s.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.command.enabled, c.enabled) << c.name;
    EXPECT_EQ(s.command.model, c.command_model) << c.name;
    EXPECT_EQ(s.command.provider, LLMProvider::Local);
    std::string disk = on_disk();
    EXPECT_NE(disk.find("\"model\": \"m\",\n  \"modes\""), std::string::npos) << c.name;
    EXPECT_EQ(disk.find("\n  \"prompt\""), std::string::npos) << c.name;
  }
}

TEST_F(SettingsFile, EmptyWakeWordsAreFilledFromTheLowerCasedName) {
  put(R"({"enabled":true,"command":{"enabled":true},"modes":[
    {"name":"Email Reply","prompt":"p","model":"m"},
    {"name":"ÉTÉ","prompt":"p","model":"m","wake_word":""},
    {"name":"Keep","prompt":"p","model":"m","wake_word":"Jovrek KEEP"}]})");
  auto s = load_llm_connect_settings(app);
  EXPECT_EQ(s.modes[0].wake_word, "jovrek email reply");
  EXPECT_EQ(s.modes[1].wake_word, "jovrek été");
  EXPECT_EQ(s.modes[2].wake_word, "Jovrek KEEP");
  EXPECT_NE(on_disk().find("jovrek email reply"), std::string::npos);
}

TEST_F(SettingsFile, CompleteFileIsNotRewritten) {
  const char* text = R"({"enabled":false,"command":{"enabled":false},"unknown":1,
    "modes":[{"name":"A","prompt":"p","model":"m","wake_word":"w"}]})";
  put(text);
  auto s = load_llm_connect_settings(app);
  EXPECT_EQ(s.modes.size(), 1u);
  EXPECT_EQ(on_disk(), text);
}

TEST_F(SettingsFile, MigrationTakesTheActiveOrFirstModeForCommandMode) {
  put(R"({"onboarding_completed":true,"active_mode_index":7,"modes":[
    {"name":"A","prompt":"p","model":"first","provider":"remote","wake_word":"a"},
    {"name":"B","prompt":"p","model":"second","wake_word":"b"}]})");
  auto s = load_llm_connect_settings(app);
  EXPECT_EQ(s.active_mode_index, 7u);
  EXPECT_EQ(s.command.model, "first");
  EXPECT_EQ(s.command.provider, LLMProvider::Remote);
  EXPECT_TRUE(s.enabled);
  EXPECT_NE(on_disk().find("\"active_mode_index\": 7"), std::string::npos);
}

TEST(LlmConnectMigration, WithoutADocumentEveryStepApplies) {
  LLMConnectSettings s;
  s.onboarding_completed = true;
  s.modes.push_back({"A", "p", "m", LLMProvider::Local, "a"});
  EXPECT_TRUE(migrate_llm_connect_settings(s, static_cast<const nlohmann::json*>(nullptr)));
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.command.enabled);
  EXPECT_EQ(s.command.model, "m");

  LLMConnectSettings t;
  auto doc = nlohmann::json::parse(R"({"enabled":true,"command":{"enabled":null}})");
  EXPECT_FALSE(migrate_llm_connect_settings(t, &doc));
  auto partial = nlohmann::json::parse(R"({"command":null})");
  t.onboarding_completed = true;
  EXPECT_TRUE(migrate_llm_connect_settings(t, &partial));
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.command.enabled);
}

TEST_F(SettingsFile, WithoutADataDirectoryNothingIsWrittenAndSavingFails) {
  // A file where the data directory should be.
  ASSERT_TRUE(fs::write_file_atomic(dir.path() / "blocker", "x").ok());
  AppPaths paths = app.paths();
  paths.app_data_dir = dir.path() / "blocker" / "data";
  app.set_paths(paths);
  auto s = load_llm_connect_settings(app);
  EXPECT_TRUE(s.modes.empty());
  auto saved = save_llm_connect_settings(app, s);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().full().rfind("create_dir_all failed: ", 0), 0u) << saved.error().full();
}

TEST_F(SettingsFile, ArgumentReaderKeepsValuesUnchanged) {
  auto v = nlohmann::json::parse(R"({"modes":[],"active_mode_index":9,"extra":{"x":1}})");
  auto s = read_llm_connect_settings(v);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->modes.empty());
  EXPECT_EQ(s->active_mode_index, 9u);
  ASSERT_TRUE(save_llm_connect_settings(app, *s).ok());
  EXPECT_EQ(on_disk().find("extra"), std::string::npos);
  auto bad = read_llm_connect_settings(nlohmann::json::parse(R"({"modes":[{"name":"a"}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().full().find("prompt"), std::string::npos);
}

}  // namespace
}  // namespace quorril::llm
