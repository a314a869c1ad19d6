// The settings screen's commands: the record in and out, the remote API key
// and its masked form, the active-mode switch and its events.
#include <gtest/gtest.h>

#include "commands/llm.h"
#include "core/fs.h"
#include "core/log.h"
#include "llm/llm.h"
#include "llm/transform.h"
#include "platform/memory/fake_credentials.h"
#include "settings/settings.h"

namespace quorril::commands {
namespace {

using llm::LLMConnectSettings;
using llm::LLMMode;
using llm::LLMProvider;

// Each test gets its own temporary directory, an app handle rooted in it and a fake key store, so
// nothing carries over between tests. `app` is built from `dir.path()`, so `dir` has to stay
// declared first; that order also keeps the directory alive until the handle is gone.
struct LlmCommands : ::testing::Test {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  std::shared_ptr<platform::memory::FakeCredentialStore> keys =
      std::make_shared<platform::memory::FakeCredentialStore>();
  // The explicit template argument registers the fake under the interface type. The fixture keeps
  // its own pointer, so a test can read what a command stored or make the store fail.
  LlmCommands() { app.state().manage<platform::CredentialStore>(keys); }
  Invocation inv(Json args = Json::object()) { return Invocation{app, std::move(args), "", ""}; }
  // Builds a switched-on record with n modes named "Mode 0" to "Mode n-1". The active index keeps
  // its default.
  LLMConnectSettings enabled_with_modes(size_t n) {
    LLMConnectSettings s;
    s.onboarding_completed = s.enabled = true;
    for (size_t i = 0; i < n; ++i)
      s.modes.push_back({"Mode " + std::to_string(i), "p", "m", LLMProvider::Local, "w"});
    return s;
  }
};

TEST_F(LlmCommands, GetAnswersTheMigratedRecordAndSetStoresItUnchanged) {
  auto got = get_llm_connect_settings(inv());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)["modes"][0]["name"], "General");

  // Index 5 points past the single mode on purpose: it must be stored as given, not clamped to 0.
  // The unknown "junk" key must be gone from the event payload.
  Json record = Json::parse(
      R"({"modes":[{"name":"A","prompt":"p","model":"m"}],"active_mode_index":5,"junk":1})");
  ASSERT_TRUE(set_llm_connect_settings(inv({{"settings", record}})).ok());
  auto stored = llm::load_llm_connect_settings(app);
  EXPECT_EQ(stored.active_mode_index, 5u);
  ASSERT_EQ(stored.modes.size(), 1u);
  auto events = app.recorded_events()->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "llm-settings-updated");
  EXPECT_EQ(events.front().payload["active_mode_index"], 5);
  EXPECT_FALSE(events.front().payload.contains("junk"));

  // A mode with only a name is refused as a bad argument. `rfind(prefix, 0) == 0` is a starts-with
  // check, so the detail after the prefix is left open.
  auto bad = set_llm_connect_settings(inv({{"settings", {{"modes", {{{"name", "A"}}}}}}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full().rfind("invalid args `settings` for command: ", 0), 0u);
  EXPECT_FALSE(set_llm_connect_settings(inv()).ok());
  // Still 5 from the earlier successful call, so neither refused call overwrote the record.
  EXPECT_EQ(llm::load_llm_connect_settings(app).active_mode_index, 5u);
}

TEST_F(LlmCommands, SetRestartsTheWakeWordListenerOnlyWhenWakeWordsAreOn) {
  struct Restarts {
    int count = 0;
  };
  // The counter lives in app state, so the callback can find it by type without capturing
  // anything, while the test reads it through its own pointer.
  auto restarts = std::make_shared<Restarts>();
  app.state().manage(restarts);
  llm::LlmDependencies deps;
  deps.restart_wake_word_listener = [](const AppHandle& a) { ++a.state().get<Restarts>()->count; };
  llm::set_llm_dependencies(app, deps);
  Json record = Json::object();
  ASSERT_TRUE(set_llm_connect_settings(inv({{"settings", record}})).ok());
  EXPECT_EQ(restarts->count, 0);
  // The same record is sent again with only the wake word setting changed, so the single restart
  // comes from that setting.
  auto s = settings::load_settings(app);
  s.wake_word_enabled = true;
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  ASSERT_TRUE(set_llm_connect_settings(inv({{"settings", record}})).ok());
  EXPECT_EQ(restarts->count, 1);
}

TEST_F(LlmCommands, ApiKeyStoreRemoveAndMask) {
  EXPECT_EQ(*has_remote_api_key(inv()), Json(false));
  EXPECT_EQ(*get_remote_api_key_masked(inv()), Json(""));
  // An empty key with nothing stored is fine.
  EXPECT_EQ(*store_remote_api_key(inv({{"apiKey", ""}})), Json(nullptr));

  ASSERT_TRUE(store_remote_api_key(inv({{"apiKey", " sk-1234567890 "}})).ok());
  // The key is stored with its surrounding spaces, not trimmed.
  EXPECT_EQ(*keys->read(llm::kCredentialService, llm::kCredentialUser),
            std::optional<std::string>(" sk-1234567890 "));
  EXPECT_EQ(*has_remote_api_key(inv()), Json(true));
  // The mask shows the last four characters, and here the trailing space is one of them.
  EXPECT_EQ(*get_remote_api_key_masked(inv()), Json("••••••••890 "));

  ASSERT_TRUE(store_remote_api_key(inv({{"apiKey", ""}})).ok());
  EXPECT_EQ(*has_remote_api_key(inv()), Json(false));
  EXPECT_EQ(*get_remote_api_key_masked(inv()), Json(""));

  keys->fail_with("keyring locked");
  EXPECT_EQ(store_remote_api_key(inv({{"apiKey", "k"}})).error().full(),
            "Failed to store API key: keyring locked");
  // When the store fails, this query still succeeds and answers false, unlike storing or removing,
  // which return the error.
  EXPECT_EQ(*has_remote_api_key(inv()), Json(false));
  // A clear the keyring refused is not reported as done.
  EXPECT_EQ(store_remote_api_key(inv({{"apiKey", ""}})).error().full(),
            "Failed to remove the API key from the keyring: keyring locked");
  EXPECT_FALSE(store_remote_api_key(inv({{"apiKey", 3}})).ok());
}

TEST(ApiKeyMask, CountsCharactersNotBytes) {
  struct Case {
    std::optional<std::string> key;
    const char* masked;
  };
  // Up to eight characters give eight bullets alone; from nine on, the last four follow. "keyé🔑日本"
  // is 15 bytes but 7 characters, so none of it shows, and nine "é" show four whole letters, not
  // split bytes.
  const Case cases[] = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string("a"), "••••••••"},
      {std::string("12345678"), "••••••••"},
      {std::string("123456789"), "••••••••6789"},
      {std::string("ééééééééé"), "••••••••éééé"},
      {std::string("keyé🔑日本"), "••••••••"},
      {std::string("abcdefgh🔑日本語"), "••••••••🔑日本語"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key.value_or("<none>");
}

TEST_F(LlmCommands, SwitchActiveModeSavesEmitsAndFlashes) {
  ASSERT_TRUE(llm::save_llm_connect_settings(app, enabled_with_modes(3)).ok());
  llm::switch_active_mode(app, 2, false);
  EXPECT_EQ(llm::load_llm_connect_settings(app).active_mode_index, 2u);
  EXPECT_EQ(app.recorded_events()->count("llm-settings-updated"), 1u);

  // Already active: no save, no event.
  app.recorded_events()->take();
  llm::switch_active_mode(app, 2, false);
  EXPECT_EQ(app.recorded_events()->count("llm-settings-updated"), 0u);
  // Out of range: nothing, not even a log line.
  log::Capture logs;
  // With three modes the valid indexes are 0 to 2, so 3 is the first one out of range.
  llm::switch_active_mode(app, 3, true);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(llm::load_llm_connect_settings(app).active_mode_index, 2u);

  // Index 2 is valid here, so the disabled flag alone causes the refusal. Unlike a bad index, this
  // one logs a warning.
  auto off = enabled_with_modes(3);
  off.enabled = false;
  ASSERT_TRUE(llm::save_llm_connect_settings(app, off).ok());
  llm::switch_active_mode(app, 2, true);
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "DOV Ivirudi disabled: switch_active_mode(2) ignored"));
  // Holds for the direct save above as well: saving through `llm` emits no event, the switch does.
  EXPECT_TRUE(app.recorded_events()->events().empty());
  EXPECT_EQ(llm::active_prompt_name(app), std::nullopt);
}

TEST_F(LlmCommands, StringEventsCheckTheirName) {
  // The payload is a bare JSON string, not an object. A name with a space or an empty name comes
  // back as an error.
  ASSERT_TRUE(llm::emit_str_event(app, "mode-flash", "General").ok());
  EXPECT_EQ(app.recorded_events()->events().back().payload, Json("General"));
  EXPECT_FALSE(llm::emit_str_event(app, "bad name", "x").ok());
  EXPECT_FALSE(llm::emit_str_event(app, "", "x").ok());
}

}  // namespace
}  // namespace quorril::commands
