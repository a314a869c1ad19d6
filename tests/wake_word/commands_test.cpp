/*
 * Exercises the wake-word commands the way the app calls them: by name through the command table,
 * with JSON arguments. Ordinary settings are really saved in a temporary directory, while prompt
 * modes and the listener are replaced by functions that work on the fixture's own members. A test
 * can therefore see what was stored, which event was sent and in what order the listener was
 * stopped and started. The cases cover normalising and conflicts of phrases, switching voice mode
 * on and off, clamping of the silence timeout and a save that fails.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/command.h"
#include "core/fs.h"
#include "settings/settings.h"
#include "shortcuts/dependencies.h"

namespace quorril::commands {
namespace {

// dir is declared before app, because the constructor builds the handle from its path.
class WakeWordCommandTest : public ::testing::Test {
 protected:
  WakeWordCommandTest() : app(AppHandle::for_test(dir.path())) {
    // Mode 0 owns the phrase "general mode" and mode 1 has none; the conflict tests rely on this.
    llm.modes = {{"General", "p", "general mode"}, {"Mail", "p", ""}};
    // The fixture itself, reached by the entries through the handle.
    app.state().manage(std::make_shared<Self>(Self{this}));
    shortcuts::ShortcutDependencies n;
    n.load_llm_settings = [](const AppHandle& a) { return self(a).llm; };
    n.save_llm_mode_wake_word = [](const AppHandle& a, size_t i,
                                   const std::string& w) -> Result<void> {
      // A simulated failure returns before the write, so the stored phrase stays as it was.
      if (!self(a).llm_save_error.empty()) return Error(self(a).llm_save_error);
      // The index is not checked here, so the command has to refuse a bad one before it calls this
      // function.
      self(a).llm.modes[i].wake_word = w;
      return {};
    };
    n.start_wake_word_listener = [](const AppHandle& a) { self(a).listener.push_back("start"); };
    n.stop_wake_word_listener = [](const AppHandle& a) { self(a).listener.push_back("stop"); };
    n.wake_word_listener_active = [](const AppHandle& a) { return self(a).active; };
    shortcuts::set_shortcut_dependencies(app, n);
  }
  // Wraps a plain pointer to the fixture, valid only while the test runs. The functions above
  // capture nothing and find their test through it.
  struct Self {
    WakeWordCommandTest* test;
  };
  static WakeWordCommandTest& self(const AppHandle& a) { return *a.state().get<Self>()->test; }
  // Runs a command on the calling thread. An unknown name, or a command without a synchronous
  // form, gives an error instead of a crash.
  Result<Json> call(const std::string& name, Json args = Json::object()) {
    auto cmd = CommandTable::instance().find(name);
    if (!cmd || !cmd->sync) return Error("no command " + name);
    return cmd->sync(Invocation{app, std::move(args), "main", ""});
  }
  // Folds success into "ok" and failure into its full text, so one comparison checks both the
  // outcome and the message.
  std::string fails(const std::string& name, Json args) {
    auto r = call(name, std::move(args));
    return r.ok() ? "ok" : r.error().full();
  }

  fs::TempDir dir;
  AppHandle app;
  shortcuts::LlmSettingsView llm;
  std::string llm_save_error;
  std::vector<std::string> listener;
  bool active = false;
};

TEST_F(WakeWordCommandTest, PhraseSettersNormaliseAndRefuseConflictsAndLength) {
  const std::string conflict = "This trigger word is already used by another action";
  // Case and extra spaces are levelled out first, leaving "ok jovrek", which the record action
  // already holds.
  EXPECT_EQ(fails("set_wake_word_command", {{"word", "  OK   JOVREK "}}), conflict);
  EXPECT_EQ(fails("set_wake_word_command", {{"word", "General, mode!"}}),
            conflict);  // a prompt mode's phrase
  // "okay" is normalised to "ok", so this equals the phrase the record action has now. A setter
  // must not see its own current phrase as a conflict.
  EXPECT_EQ(fails("set_wake_word_record", {{"word", "okay jovrek"}}), "ok");  // its own phrase
  EXPECT_EQ(fails("set_wake_word_cancel", {{"word", ""}}), "ok");
  EXPECT_EQ(fails("set_wake_word_validate", {{"word", "  "}}), "ok");  // empties never conflict
  EXPECT_EQ(fails("set_wake_word_submit", {{"word", "Très Bien"}}), "ok");
  // Accents are removed as well as capitals, so the stored form differs from what was typed.
  EXPECT_EQ(*call("get_wake_word_submit"), Json("tres bien"));
  EXPECT_EQ(*call("get_wake_word_cancel"), Json(""));
  const std::string fifty(50, 'a');
  EXPECT_EQ(fails("set_wake_word_record", {{"word", fifty}}), "ok");
  EXPECT_EQ(fails("set_wake_word_record", {{"word", fifty + "b"}}),
            "Wake word is too long (max 50 characters)");
  // Fifty of these letters take 100 bytes in UTF-8, so accepting them shows that the limit counts
  // characters and not bytes.
  std::string cyrillic;
  for (int i = 0; i < 50; ++i) cyrillic += "\xD0\xB6";  // ж: one character each
  EXPECT_EQ(fails("set_wake_word_record", {{"word", cyrillic}}), "ok");
  EXPECT_TRUE(listener.empty());  // voice mode off, listener not running
  active = true;
  EXPECT_EQ(fails("set_wake_word_record", {{"word", "hello"}}), "ok");
  // A running listener is stopped and then started again, so that it picks up the new phrase.
  EXPECT_EQ(listener, (std::vector<std::string>{"stop", "start"}));
  listener.clear();
  EXPECT_EQ(fails("set_wake_word_record", {{"word", "tres bien"}}), conflict);
  // The phrase now belongs to submit, and a refused change must not interrupt the listener.
  EXPECT_TRUE(listener.empty());
}

TEST_F(WakeWordCommandTest, PromptModePhrases) {
  // The conflict is looked for before the index, so a used phrase hides the bad index; the unused
  // one in the next call brings it out.
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 9}, {"word", "ok jovrek"}}),
            "This trigger word is already used by another action");
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 9}, {"word", "fresh"}}),
            "Prompt 9 not found");
  EXPECT_EQ(fails("get_llm_mode_wake_word", {{"index", 2}}), "Prompt 2 not found");
  // As with the other setters, a mode may be given the phrase it already has.
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 0}, {"word", "General Mode"}}), "ok");
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 1}, {"word", "general mode"}}),
            "This trigger word is already used by another action");
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 1}, {"word", "Écrire"}}), "ok");
  EXPECT_EQ(*call("get_llm_mode_wake_word", {{"index", 1}}), Json("ecrire"));
  llm_save_error = "disk full";
  EXPECT_EQ(fails("set_llm_mode_wake_word", {{"index", 1}, {"word", "other"}}),
            "Failed to save settings: disk full");
  // A negative index is refused as an argument and does not wrap to a huge one.
  EXPECT_FALSE(call("get_llm_mode_wake_word", {{"index", -1}}).ok());
}

TEST_F(WakeWordCommandTest, EnablingVoiceMode) {
  auto events = app.recorded_events();
  struct Case {
    const char* language;
    const char* submit_before;
    const char* submit_after;
  } cases[] = {{"fr", "thank you jovrek", "merci jovrek"},
               {"fr-CA", "thank you jovrek", "merci jovrek"},
               {"en", "thank you jovrek", "thank you jovrek"},
               {"fr", "thanks a lot", "thanks a lot"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.submit_before);
    settings::AppSettings s;
    s.language = c.language;
    s.wake_word_submit = c.submit_before;
    ASSERT_TRUE(settings::save_settings(app, s).ok());
    // Leftovers of the previous round are cleared, so the counts below belong to this case alone.
    listener.clear();
    events->take();
    EXPECT_EQ(fails("set_wake_word_enabled", {{"enabled", true}}), "ok");
    EXPECT_EQ(settings::load_settings(app).wake_word_submit, c.submit_after);
    EXPECT_EQ(*call("get_wake_word_enabled"), Json(true));
    EXPECT_EQ(fails("set_wake_word_enabled", {{"enabled", true}}),
              "ok");  // again: start called again
    // Enabling twice calls start twice and never stop, so start itself has to cope with a listener
    // that is already running.
    EXPECT_EQ(listener, (std::vector<std::string>{"start", "start"}));
    auto sent = events->take();
    // Each of the two calls sends one event, including the one that changes nothing.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, "wake-word-enabled-changed");
    EXPECT_EQ(sent[0].payload, Json(true));
  }
  EXPECT_EQ(fails("set_wake_word_enabled", {{"enabled", false}}), "ok");
  EXPECT_EQ(listener.back(), "stop");
  EXPECT_EQ(events->take().back().payload, Json(false));
}

TEST_F(WakeWordCommandTest, SilenceTimeoutAndAutoEnter) {
  struct Case {
    int64_t in;
    // Zero is kept as a value of its own; others are brought into 500 to 5000, so 1 becomes 500
    // and 9000 becomes 5000.
    uint64_t stored;
  } cases[] = {{0, 0}, {1, 500}, {200, 500}, {500, 500}, {2500, 2500}, {5000, 5000}, {9000, 5000}};
  for (const auto& c : cases) {
    EXPECT_EQ(fails("set_silence_timeout_ms", {{"value", c.in}}), "ok");
    EXPECT_EQ(*call("get_silence_timeout_ms"), Json(c.stored)) << c.in;
  }
  // A negative number is refused, not raised to 500.
  EXPECT_FALSE(call("set_silence_timeout_ms", {{"value", -5}}).ok());
  EXPECT_EQ(fails("set_auto_enter_after_wake_word", {{"enabled", true}}), "ok");
  EXPECT_EQ(*call("get_auto_enter_after_wake_word"), Json(true));
  EXPECT_TRUE(listener.empty());
}

TEST_F(WakeWordCommandTest, FailedSaveChangesNothing) {
  auto data = *app.app_data_dir();
  // The directory has to go first, because a plain file then takes its path and nothing can be
  // created below it.
  std::filesystem::remove_all(data);
  ASSERT_TRUE(
      fs::write_file_atomic(data, "not a directory").ok());  // settings.json cannot be written
  EXPECT_NE(fails("set_wake_word_record", {{"word", "new phrase"}}), "ok");
  EXPECT_NE(fails("set_wake_word_enabled", {{"enabled", true}}), "ok");
  // Saving comes before the listener and the event, so after a failed save neither may have been
  // touched.
  EXPECT_TRUE(listener.empty());
  EXPECT_EQ(app.recorded_events()->count("wake-word-enabled-changed"), 0u);
}

}  // namespace
}  // namespace quorril::commands
