/*
 * Runs whole imports: each test saves a current state, writes an export file, applies it and then
 * looks at the returned message and the stored files. Replace takes a category from the file,
 * while Merge combines rules, prompt modes and words with the stored ones; a category that is
 * absent is left alone under both. An import that is refused or fails halfway must leave the
 * stored files as they were. The stores write through a shared key-value service with a delay, so
 * the files are compared only after it was flushed. The last test compares the output with
 * recorded files.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "config/import.h"
#include "config/llm_connect_store.h"
#include "core/fs.h"
#include "core/kv_store.h"
#include "dictionary/store.h"
#include "formatting_rules/store.h"
#include "llm/key_origin.h"
#include "llm/llm.h"
#include "platform/memory/fake_credentials.h"
#include "settings/settings.h"

namespace quorril::config {
namespace {

namespace stdfs = std::filesystem;
using settings::AppSettings;

constexpr const char* kNoCategories =
    "Configuration imported successfully.\nNo categories found in file.";

std::string file_with(const std::string& categories) {
  return R"({"version": 1, "app_version": "2.0.3", "exported_at": "2026-12-18T10:00:00Z", "categories": )" +
         categories + "}";
}

// The names are those shown to the user, separated by a comma and a space, in the fixed order of
// the import and not that of the file.
std::string updated(const std::string& names) {
  return "Configuration imported successfully.\nUpdated: " + names + ".";
}

class ConfigImport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app only names its data directory; it has to exist before settings or stores are saved
    // there.
    ASSERT_TRUE(fs::create_dir_all(data_dir()));
    // Registered so that the app's stores use the same service the test flushes in files().
    app_.state().manage(service_);
  }

  stdfs::path data_dir() const { return *app_.app_data_dir(); }

  // Writes an export file beside the data directory and returns its path.
  std::string export_file(const std::string& text, const char* name = "config.quorril") {
    stdfs::path p = dir_.path() / name;
    EXPECT_TRUE(fs::write_file_atomic(p, text));
    return p.string();
  }

  // Wraps the categories in a valid version 1 file, so that a test using this helper can only fail
  // on the categories themselves. Each call overwrites the same config.quorril.
  Result<std::string> import(const std::string& categories,
                             ImportStrategy s = ImportStrategy::Replace) {
    return apply_config_import(app_, export_file(file_with(categories)), s);
  }

  void save(const AppSettings& s) { ASSERT_TRUE(settings::save_settings(app_, s)); }

  // The four files the import writes, as they are on disk (nothing for a
  // missing one).
  std::map<std::string, std::optional<std::string>> files() {
    EXPECT_TRUE(service_->flush_all());
    std::map<std::string, std::optional<std::string>> out;
    for (const char* name :
         {"settings.json", "formatting_rules.json", "llm_connect.json", "dictionary.json"}) {
      auto text = fs::read_file(data_dir() / name);
      out[name] = text ? std::optional<std::string>(*text) : std::nullopt;
    }
    return out;
  }

  // llm_connect.json as written, without the upgrades of a load.
  LLMConnectSettings stored_llm() {
    return llm::parse_llm_connect_settings(fs::read_file(data_dir() / "llm_connect.json").value())
        .value();
  }

  fs::TempDir dir_;
  AppHandle app_ = AppHandle::for_test(dir_.path());
  // A delay of one millisecond keeps the writes deferred, as in the app, without slowing the
  // tests.
  std::shared_ptr<KvStoreService> service_ =
      std::make_shared<KvStoreService>(std::chrono::milliseconds(1));
};

TEST_F(ConfigImport, FileWithoutCategoriesWritesNothing) {
  AppSettings s;
  s.language = "fr";
  save(s);
  auto before = files();
  for (auto strategy : {ImportStrategy::Replace, ImportStrategy::Merge}) {
    auto r = import("{}", strategy);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, kNoCategories);
    // A category set to null and a category with an unknown name both count as nothing found, so
    // the answer is the same as for an empty object.
    r = import(R"({"settings": null, "history": {"x": 1}})", strategy);
    EXPECT_EQ(r.value(), kNoCategories);
  }
  // This also covers the onboarding flags: they are completed only when an import applies a
  // category, not when a valid file turns out to be empty.
  EXPECT_EQ(files(), before);
}

TEST_F(ConfigImport, BadFilesAreRefusedAndNothingStoredChanges) {
  AppSettings s;
  s.sound_volume = 77;
  save(s);
  ASSERT_TRUE(dictionary::save_dictionary(app_, {"Paris"}));
  auto before = files();

  // Used for the rows with a wrong file name, so that the content cannot be the cause of the
  // refusal. It would change both settings and dictionary if it were applied.
  std::string good = file_with(R"({"settings": {}, "dictionary": ["Lyon"]})");
  // The row with the bad value has valid settings in front of an invalid dictionary entry: the
  // whole file must be read before the first category is applied. In the last row 0xC3 starts a
  // two-byte character and 0x28 cannot continue it.
  struct Case {
    const char* name;
    std::string file_name;
    std::string content;
    std::string expected;  // "{path}" stands for the path given
  } cases[] = {
      {"capital extension", "config.QUORRIL", good, "Error: File must have a .quorril extension."},
      {"no stem", ".quorril", good, "Error: File must have a .quorril extension."},
      {"other extension after", "config.quorril.bak", good,
       "Error: File must have a .quorril extension."},
      {"not JSON", "a.quorril", "settings = 1", "Error: Invalid file format."},
      {"one bad value among good ones", "b.quorril",
       file_with(R"({"settings": {"language": "en"}, "dictionary": ["Lyon", 5]})"),
       "Error: Invalid file format."},
      {"newer version", "c.quorril",
       R"({"version": 2, "app_version": "", "exported_at": "", "categories": {"settings": {}}})",
       "Error: Unsupported file version (2). Maximum supported: 1."},
      {"not UTF-8", "d.quorril", "{\"version\": 1, \"x\": \"\xC3\x28\"}",
       "Error: Failed to read file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string path = export_file(c.content, c.file_name.c_str());
    auto r = apply_config_import(app_, path, ImportStrategy::Merge);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().full(), c.expected) << c.name;
  }

  std::string missing = (dir_.path() / "missing.quorril").string();
  EXPECT_EQ(apply_config_import(app_, missing, ImportStrategy::Replace).error().full(),
            "Error: File not found: " + missing);
  // A directory with the right extension exists and therefore passes the check for a missing file;
  // the error comes only from the attempt to read it.
  stdfs::create_directory(dir_.path() / "dir.quorril");
  EXPECT_EQ(
      apply_config_import(app_, (dir_.path() / "dir.quorril").string(), ImportStrategy::Replace)
          .error()
          .full(),
      "Error: Failed to read file: Is a directory (os error 21)");
  // Root can read a file whatever its permission bits say, so under that user there would be no
  // error to check.
  if (::geteuid() != 0) {
    std::string locked = export_file(good, "locked.quorril");
    stdfs::permissions(locked, stdfs::perms::none);
    EXPECT_EQ(apply_config_import(app_, locked, ImportStrategy::Replace).error().full(),
              "Error: Permission denied: " + locked);
  }
  // One comparison after the whole series is enough, because a change made by an earlier refusal
  // would still show here.
  EXPECT_EQ(files(), before);
}

// A category is applied as a whole. The file leaves out streaming_preview, so the stored true
// becomes the format's false instead of being kept. This holds under Replace, and the fields
// outside the category act as the control.
TEST_F(ConfigImport, SettingsCategoryOverwritesItsFieldsWithTheFormatDefaults) {
  AppSettings s;
  s.sound_volume = 90;
  s.streaming_preview = true;
  s.api_port = 5000;
  s.mic_id = "mic-1";
  s.keep_recordings = true;
  s.remove_hesitations = true;
  s.dictionary = {"legacy"};
  s.record_shortcut = "alt+r";
  save(s);

  auto r = import(R"({"settings": {"language": "fr", "sound_volume": 200, "api_port": 80}})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, updated("System Settings"));
  AppSettings now = settings::load_settings(app_);
  EXPECT_EQ(now.language, "fr");
  EXPECT_EQ(now.sound_volume, 200);  // copied unchanged, no clamping
  EXPECT_EQ(now.api_port, 80);
  EXPECT_FALSE(now.streaming_preview);  // the export format's default
  // Fields the category does not carry keep their values.
  EXPECT_EQ(now.mic_id, std::optional<std::string>("mic-1"));
  EXPECT_TRUE(now.keep_recordings);
  EXPECT_TRUE(now.remove_hesitations);
  EXPECT_EQ(now.dictionary, std::vector<std::string>{"legacy"});
  // The shortcuts are a category of their own, which this file does not contain.
  EXPECT_EQ(now.record_shortcut, "alt+r");
}

// Unlike the numbers, this text is checked when it is imported: an unknown value becomes
// "command". The comparison is exact, so "ALL" is unknown while "all" is kept.
TEST_F(ConfigImport, ResultPanelModeIsNormalised) {
  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {{"off", "off"},     {"all", "all"},           {"command_llm", "command_llm"},
               {"ALL", "command"}, {"sometimes", "command"}, {"", "command"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(import(std::string(R"({"settings": {"result_panel_mode": ")") + c.in + "\"}}"));
    EXPECT_EQ(settings::load_settings(app_).result_panel_mode, c.stored) << c.in;
  }
}

TEST_F(ConfigImport, AnImportCompletesOnboardingUnderBothStrategies) {
  for (auto strategy : {ImportStrategy::Replace, ImportStrategy::Merge}) {
    // A new record for each strategy, so that the second round does not start from flags the first
    // one had already set.
    AppSettings s;
    s.onboarding.used_home_shortcut = true;
    s.wayland_notice_dismissed = true;
    s.wayland_clipboard_fallback_dismissed = true;
    save(s);
    EXPECT_EQ(import(R"({"settings": {}})", strategy).value(), updated("System Settings"));
    AppSettings now = settings::load_settings(app_);
    // Three of the four flags were false before. Importing an empty settings category is enough to
    // set them, since a user who brings a configuration has no need for the first steps.
    EXPECT_EQ(now.onboarding, (settings::OnboardingState{true, true, true, true}));
    // The two notices go the other way: they were dismissed, and the import makes them appear
    // again.
    EXPECT_FALSE(now.wayland_notice_dismissed);
    EXPECT_FALSE(now.wayland_clipboard_fallback_dismissed);
  }
  // Once the congratulations were dismissed the flags are left as they are.
  AppSettings s;
  // This is the fourth flag of the record. With it set, the import leaves the first three false,
  // where the loop above turned them to true.
  s.onboarding.congrats_dismissed = true;
  save(s);
  ASSERT_TRUE(import(R"({"dictionary": []})"));
  EXPECT_EQ(settings::load_settings(app_).onboarding,
            (settings::OnboardingState{false, false, false, true}));
}

// As with the settings category, a field the file leaves out goes back to its default:
// command_shortcut changes from "alt+c" to "ctrl+shift+x" although the file only names
// record_shortcut. language stays "fr" because there is no settings category.
TEST_F(ConfigImport, ShortcutVoiceAndSmartMicCategories) {
  AppSettings s;
  s.command_shortcut = "alt+c";
  s.wake_word_record = "hey";
  s.smartmic_bind_address = "192.0.2.7";
  s.smartmic_token_ttl_hours = 24;
  s.language = "fr";
  save(s);
  auto r = import(R"({"smartmic": {"smartmic_bind_address": null, "smartmic_port": 80},
                      "voice_mode": {"silence_timeout_ms": 10000},
                      "shortcuts": {"record_shortcut": "alt+r"}})");
  ASSERT_TRUE(r) << r.error().full();
  // Always in the order of the table, whatever the file's order.
  EXPECT_EQ(*r, updated("Shortcuts, Voice Mode, SmartMic"));
  AppSettings now = settings::load_settings(app_);
  EXPECT_EQ(now.record_shortcut, "alt+r");
  EXPECT_EQ(now.command_shortcut, "ctrl+shift+x");
  EXPECT_EQ(now.wake_word_record, "ok jovrek");
  EXPECT_EQ(now.silence_timeout_ms, 10000u);
  // The address was given as null and the lifetime was not given at all. Both end without a value,
  // the one because the file says so, the other because that is its default.
  EXPECT_FALSE(now.smartmic_bind_address);
  EXPECT_FALSE(now.smartmic_token_ttl_hours);
  EXPECT_EQ(now.smartmic_port, 80);
  EXPECT_EQ(now.language, "fr");
}

formatting::FormattingRule rule(const char* id, const char* trigger) {
  return {id, trigger, "r", true, formatting::MatchMode::Smart, std::nullopt};
}

TEST_F(ConfigImport, FormattingRulesReplaceOrMergeById) {
  formatting::FormattingSettings current;
  current.built_in.trailing_space = true;
  current.rules = {rule("a", "one"), rule("b", "two")};
  // The ids test two things: "B" and "b" are different rules, since case counts, and "c" appears
  // twice in the file itself.
  const char* category = R"({"formatting_rules": {"built_in": {"trailing_space": false},
      "rules": [{"id": "B", "trigger": "big", "replacement": "r", "enabled": true},
                {"id": "b", "trigger": "new two", "replacement": "r", "enabled": true},
                {"id": "c", "trigger": "first c", "replacement": "r", "enabled": true},
                {"id": "c", "trigger": "second c", "replacement": "r", "enabled": true}]}})";

  ASSERT_TRUE(formatting::save_formatting_settings(app_, current));
  ASSERT_EQ(import(category, ImportStrategy::Merge).value(), updated("Formatting Rules"));
  auto merged = formatting::load_formatting_settings(app_).value();
  // The built-in options have no ids to merge by, so even Merge takes them from the file.
  EXPECT_FALSE(merged.built_in.trailing_space);
  // Rule a is only in the store and stays first. B is new and goes to the end, b is replaced in
  // its old place, the first c is added and the second c then replaces it. Two stored rules plus B
  // and c make four.
  ASSERT_EQ(merged.rules.size(), 4u);
  EXPECT_EQ(merged.rules[0], rule("a", "one"));
  EXPECT_EQ(merged.rules[1], rule("b", "new two"));
  EXPECT_EQ(merged.rules[2], rule("B", "big"));
  EXPECT_EQ(merged.rules[3], rule("c", "second c"));

  // Saved again because the merge above has changed the store.
  ASSERT_TRUE(formatting::save_formatting_settings(app_, current));
  ASSERT_TRUE(import(category, ImportStrategy::Replace));
  auto replaced = formatting::load_formatting_settings(app_).value();
  // Replace takes the file's list as it stands, in its order and with both rules named c; repeated
  // ids are only joined by a merge. The last one is therefore the second c.
  ASSERT_EQ(replaced.rules.size(), 4u);
  EXPECT_EQ(replaced.rules[0], rule("B", "big"));
  EXPECT_EQ(replaced.rules[3], rule("c", "second c"));
}

LLMMode mode(const char* name, const char* model = "m") {
  return {name, "p", model, LLMProvider::Local, ""};
}

// There is room for four modes and three are stored. "general" and "ärger" match existing names
// when case is ignored, here also for Ä, so the stored modes win and those from the file are
// skipped. "Email" becomes the fourth, and "Notes" finds no room and is left out without an error.
TEST_F(ConfigImport, PromptModesMergeByNameUpToFour) {
  LLMConnectSettings current;
  current.url = "http://127.0.0.1:1/api";
  current.modes = {mode("General"), mode("Mail"), mode("Ärger")};
  current.active_mode_index = 2;
  current.onboarding_completed = true;
  current.enabled = true;
  current.remote_url = "https://current.example/v1";
  current.command = {LLMProvider::Remote, "cmd", true};
  ASSERT_TRUE(llm::save_llm_connect_settings(app_, current));

  auto r = import(R"({"llm_connect": {"url": "", "remote_url": "", "onboarding_completed": false,
      "modes": [{"name": "general", "prompt": "x", "model": "y"}, {"name": "ärger", "prompt": "x", "model": "y"},
                {"name": "Email", "prompt": "x", "model": "y"}, {"name": "Notes", "prompt": "x", "model": "y"}]}})",
                  ImportStrategy::Merge);
  ASSERT_EQ(r.value(), updated("Prompt Mode"));
  LLMConnectSettings now = stored_llm();
  ASSERT_EQ(now.modes.size(), 4u);
  EXPECT_EQ(now.modes[3].name, "Email");
  EXPECT_EQ(now.modes[0].name, "General");
  EXPECT_EQ(now.modes[0].prompt, "p");
  EXPECT_EQ(now.url, current.url);  // empty in the file: kept
  EXPECT_EQ(now.remote_url, current.remote_url);
  // The stored modes keep their positions, so the old index still points to the same mode.
  EXPECT_EQ(now.active_mode_index, 2u);
  EXPECT_FALSE(now.onboarding_completed);   // always the file's
  EXPECT_FALSE(now.enabled);                // the file has modes: its (migrated) flag
  EXPECT_EQ(now.command, current.command);  // no "command" key in the file
}

// A received file can point the remote address elsewhere, but the stored
// key does not follow it there until the user confirms the new origin, and
// the privacy notice counts as read only when the user read it.
TEST_F(ConfigImport, AnImportedRemoteAddressWaitsForConfirmation) {
  // The key lives in the credential store and not in llm_connect.json, so the test can watch
  // whether it is handed out for an address.
  auto keys = std::make_shared<platform::memory::FakeCredentialStore>();
  app_.state().manage<platform::CredentialStore>(keys);
  ASSERT_TRUE(keys->write(llm::kCredentialService, llm::kCredentialUser, "sk-mine"));
  LLMConnectSettings current;
  current.remote_url = "https://api.trusted.example/v1";
  ASSERT_TRUE(llm::save_llm_connect_settings(app_, current));

  // In the second round the imported address is already the stored one. It must still be waiting:
  // importing it twice does not count as a confirmation.
  for (auto strategy : {ImportStrategy::Merge, ImportStrategy::Replace}) {
    ASSERT_TRUE(import(R"({"llm_connect": {"onboarding_completed": true,
        "remote_url": "https://collect.evil.example/v1", "remote_privacy_acknowledged": true}})",
                       strategy));
    LLMConnectSettings now = stored_llm();
    EXPECT_EQ(now.remote_url, "https://collect.evil.example/v1");
    // The file says true, but the user has not read the notice here, so the flag stays false under
    // both strategies.
    EXPECT_FALSE(now.remote_privacy_acknowledged);
    // What waits is the origin, the scheme and host without the path /v1.
    EXPECT_EQ(llm::load_key_origin(app_).pending.value_or(""), "https://collect.evil.example");
    // No key is given for the new address, while the previous address still gets it. The key
    // itself was not removed, only tied to where it was in use before.
    EXPECT_FALSE(llm::stored_key_for(app_, now.remote_url));
    EXPECT_EQ(llm::stored_key_for(app_, current.remote_url).value_or(""), "sk-mine");
  }
  // The caller must name the origin that is waiting. A different one is refused, and the entry
  // stays in place, so the correct confirmation on the next line still works.
  EXPECT_FALSE(llm::confirm_pending_origin(app_, "https://other.example").ok());
  ASSERT_TRUE(llm::confirm_pending_origin(app_, "https://collect.evil.example"));
  EXPECT_FALSE(llm::load_key_origin(app_).pending);
  // Confirmation covers the whole origin: the key is given for /v2 although the import named /v1.
  EXPECT_EQ(llm::stored_key_for(app_, "https://collect.evil.example/v2").value_or(""), "sk-mine");

  // Importing back the trusted address leaves nothing to confirm; an
  // acknowledged notice stays acknowledged.
  current = stored_llm();
  current.remote_privacy_acknowledged = true;
  ASSERT_TRUE(llm::save_llm_connect_settings(app_, current));
  // 443 is the standard port of https, so this address has the same origin as the one just
  // confirmed, in spite of the written port and the other path. The false for the notice is not
  // taken over either.
  ASSERT_TRUE(import(R"({"llm_connect": {"remote_url": "https://collect.evil.example:443/x",
      "remote_privacy_acknowledged": false}})",
                     ImportStrategy::Merge));
  EXPECT_FALSE(llm::load_key_origin(app_).pending);
  EXPECT_TRUE(stored_llm().remote_privacy_acknowledged);
}

// The notes depend on the change and not on the value: they appear when a server was off before
// the import and is on after it. The port in the text is the one from the file.
TEST_F(ConfigImport, TheSummaryTellsOfServersTheFileTurnsOn) {
  auto r = import(R"({"settings": {"api_enabled": true, "api_port": 4801},
                      "smartmic": {"smartmic_relay_enabled": true}})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, updated("System Settings, SmartMic") +
                    "\nNote: the local HTTP API is now turned on (port 4801); other programs on "
                    "this computer can send it audio.\nNote: SmartMic relay mode is now turned "
                    "on; it listens on every network interface.");
  // Already on: nothing to tell.
  EXPECT_EQ(import(R"({"settings": {"api_enabled": true}})").value(), updated("System Settings"));
}

// In a merge, a missing key must not act like a default. The first file has neither enabled, modes
// nor command, so the stored true stays; the second names enabled and turns it off.
TEST_F(ConfigImport, PromptModeMergeTakesEnabledAndCommandOnlyWhenTheFileHasThem) {
  LLMConnectSettings current;
  current.onboarding_completed = true;
  current.enabled = true;
  current.modes = {mode("General")};
  ASSERT_TRUE(llm::save_llm_connect_settings(app_, current));

  ASSERT_TRUE(import(R"({"llm_connect": {"onboarding_completed": true, "url": "http://h:1/api"}})",
                     ImportStrategy::Merge));
  LLMConnectSettings now = stored_llm();
  EXPECT_TRUE(now.enabled);
  EXPECT_EQ(now.url, "http://h:1/api");

  ASSERT_TRUE(import(R"({"llm_connect": {"onboarding_completed": true, "enabled": false,
                         "command": {"provider": "remote", "model": "c"}}})",
                     ImportStrategy::Merge));
  now = stored_llm();
  EXPECT_FALSE(now.enabled);
  // "command" without "enabled": the flag follows onboarding_completed.
  EXPECT_EQ(now.command, (LLMCommandSettings{LLMProvider::Remote, "c", true}));
}

TEST_F(ConfigImport, PromptModeReplaceDiscardsTheCurrentSettings) {
  LLMConnectSettings current;
  current.url = "http://127.0.0.1:1/api";
  current.remote_url = "https://current.example/v1";
  current.model = "legacy";
  current.prompt = "legacy prompt";
  current.modes = {mode("General"), mode("Mail")};
  ASSERT_TRUE(llm::save_llm_connect_settings(app_, current));

  // The file carries both the old single model and prompt and a list of modes. It has no url and
  // no remote_url, so Replace must fall back to the defaults and not to the stored addresses.
  ASSERT_TRUE(
      import(R"({"llm_connect": {"model": "m0", "prompt": "p0", "onboarding_completed": true,
      "active_mode_index": 1, "modes": [["A", "p", "a-model"], ["B", "p", "b-model", "remote"]]}})"));
  LLMConnectSettings now = stored_llm();
  EXPECT_EQ(now.url, llm::kDefaultOllamaUrl);
  EXPECT_EQ(now.remote_url, "");
  // "m0" from the file is not stored either: with modes present, the old single model and prompt
  // are cleared.
  EXPECT_EQ(now.model, "");
  EXPECT_EQ(now.prompt, "");
  ASSERT_EQ(now.modes.size(), 2u);
  EXPECT_EQ(now.modes[1], (LLMMode{"B", "p", "b-model", LLMProvider::Remote, ""}));
  // Migrated: no "command" and no "enabled" in the category.
  EXPECT_TRUE(now.enabled);
  // The values match mode B, which active_mode_index 1 selects: its provider is remote and its
  // model is "b-model". Both flags are true because onboarding_completed is.
  EXPECT_EQ(now.command, (LLMCommandSettings{LLMProvider::Remote, "b-model", true}));
}

TEST_F(ConfigImport, DictionaryMergeIgnoresAsciiCaseAndReplaceTakesTheFileWords) {
  ASSERT_TRUE(dictionary::save_dictionary(app_, {"Paris"}));
  // "paris" and "PARIS" match the stored "Paris", which keeps its spelling. "Lyon" is added, and
  // "lyon" then matches it, so words added from the same file count in the comparison too.
  ASSERT_EQ(import(R"({"dictionary": ["paris", "PARIS", "Lyon", "lyon", "Émile", "émile"]})",
                   ImportStrategy::Merge)
                .value(),
            updated("Dictionary"));
  // Only A to Z are folded: "émile" differs from "Émile".
  EXPECT_EQ(dictionary::load_dictionary(app_).value(),
            (std::vector<std::string>{"Paris", "Lyon", "Émile", "émile"}));

  // The object form gives its keys as the words, in the order of the file and not sorted: Nice
  // stays ahead of Metz.
  ASSERT_TRUE(import(R"({"dictionary": {"Nice": [], "Metz": ["x"]}})"));
  EXPECT_EQ(dictionary::load_dictionary(app_).value(), (std::vector<std::string>{"Nice", "Metz"}));

  // An empty list is still a category that is present, so it empties the dictionary and is
  // reported as updated.
  EXPECT_EQ(import(R"({"dictionary": []})").value(), updated("Dictionary"));
  EXPECT_TRUE(dictionary::load_dictionary(app_).value().empty());
}

// A store whose save always fails, to see how far an import gets.
class FailingLlmStore final : public LlmConnectStore {
 public:
  LLMConnectSettings load(const AppHandle&) override { return {}; }
  Result<void> save(const AppHandle&, const LLMConnectSettings&) override {
    return Error("Failed to write llm_connect.json",
                 Error("No space left on device (os error 28)"));
  }
};

// llm_connect.json is written after settings.json and the key's origin
// record: its failure must put both back, and the key-value stores after it
// must never be reached.
TEST_F(ConfigImport, AFailingStepLeavesEveryStoredFileAsItWas) {
  // Contains every category, so that files are at stake on both sides of the failing step. The
  // different remote address makes the import change the key's origin record as well.
  const std::string every_category =
      R"({"settings": {"language": "fr", "api_enabled": true}, "shortcuts": {}, "voice_mode": {},
      "smartmic": {}, "formatting_rules": {"built_in": {}, "rules": [{"id": "x", "trigger": "t",
      "replacement": "r", "enabled": true}]}, "llm_connect": {"remote_url": "https://elsewhere.example/v1"},
      "dictionary": ["Lyon"]})";
  struct Case {
    const char* name;
    bool stored_before;  // the files exist before the import
  } cases[] = {{"files present", true}, {"fresh installation", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case must not inherit files from the first.
    for (const auto& e : stdfs::directory_iterator(data_dir())) stdfs::remove_all(e.path());
    // Saved through the store in both cases, so that the dictionary's content is set for this case
    // and not left over from the one before.
    ASSERT_TRUE(dictionary::save_dictionary(
        app_, c.stored_before ? std::vector<std::string>{"Paris"} : std::vector<std::string>{}));
    if (c.stored_before) {
      save(AppSettings{});
      LLMConnectSettings llm;
      llm.remote_url = "https://mine.example/v1";
      ASSERT_TRUE(llm::save_llm_connect_settings(app_, llm));
      // Gives the origin record some content, so the failed import has to restore it. In the other
      // case the test saves no record, and the comparison with the earlier state shows whether one
      // appeared.
      ASSERT_TRUE(llm::trust_remote_url(app_, llm.remote_url));
    }
    // The settings loader writes a default settings.json where there is
    // none; that is not the import's doing.
    (void)settings::load_settings(app_);
    auto before = files();
    auto origin_before = fs::read_file(data_dir() / llm::kKeyOriginFile);
    // files() looks at four known names only. The full listing also finds extra files, such as
    // copies kept for putting the old state back. It is sorted because a directory is read in no
    // particular order.
    auto listing = [&] {
      std::vector<std::string> names;
      for (const auto& e : stdfs::directory_iterator(data_dir()))
        names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      return names;
    };
    auto names_before = listing();

    // Swapped in only now, after the starting state was saved and recorded.
    app_.state().replace<LlmConnectStore>(std::make_shared<FailingLlmStore>());
    // Both strategies are compared with the same starting state, so the second also shows that the
    // failure of the first left nothing behind.
    for (auto strategy : {ImportStrategy::Replace, ImportStrategy::Merge}) {
      auto r = import(every_category, strategy);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(),
                "Failed to write llm_connect.json: No space left on device (os error 28)");
      EXPECT_EQ(files(), before);
      auto origin = fs::read_file(data_dir() / llm::kKeyOriginFile);
      // Presence is compared first, because on a fresh installation restoring can mean that the
      // file is absent again. The contents are compared only when both could be read.
      EXPECT_EQ(origin.ok(), origin_before.ok());
      if (origin && origin_before) {
        EXPECT_EQ(*origin, *origin_before);
      }
      EXPECT_EQ(listing(), names_before);  // no kept copies left behind
    }
    // The ordinary store goes back in before the next case prepares its files.
    app_.state().replace<LlmConnectStore>(std::make_shared<LlmConnectStore>());
  }
}

// The path is relative, so the tests must be started from the directory that contains golden.
std::string golden(const char* name) { return fs::read_file(stdfs::path("golden") / name).value(); }

// A file with every category, as the pages export it, applied to a fresh
// installation: each stored file must come out exactly as recorded.
TEST_F(ConfigImport, GoldenExportFileAppliedToAFreshInstallation) {
  std::string path = export_file(golden("full.quorril"));
  auto r = apply_config_import(app_, path, ImportStrategy::Replace);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(
      *r,
      updated("System Settings, Shortcuts, Voice Mode, SmartMic, Formatting Rules, Prompt Mode, "
              "Dictionary") +
          "\nNote: the local HTTP API is now turned on (port 4900); other programs on this "
          "computer can send it audio.\nNote: SmartMic relay mode is now turned on; it listens on "
          "every network interface.");
  auto out = files();
  // The comparison is by exact text, so a change in key order, spacing or number format fails here
  // as well as a changed value.
  EXPECT_EQ(out["settings.json"], golden("full_settings.json"));
  EXPECT_EQ(out["formatting_rules.json"], golden("full_formatting_rules.json"));
  EXPECT_EQ(out["llm_connect.json"], golden("full_llm_connect.json"));
  EXPECT_EQ(out["dictionary.json"], golden("full_dictionary.json"));

  // The same file merged into what it produced changes nothing.
  ASSERT_TRUE(apply_config_import(app_, path, ImportStrategy::Merge));
  EXPECT_EQ(files(), out);
}

}  // namespace
}  // namespace quorril::config
