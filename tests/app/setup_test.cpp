/*
 * Runs setup() and handle_second_instance() with scripted command lines and checks their effects
 * on fake windows, tray, dialogs, autostart and app control. The steps that would do heavy or
 * outside work go through ShellDependencies, whose entries look up a ScriptedShell in the handle's
 * state; a test replaces the ones it cares about before it starts the run. First launches either
 * bring up the desktop application or do one job, such as an import or a transcription, and
 * request an exit code. Second launches act on the application already running, where an import
 * must also refresh what is held in memory. The log level is shared by the whole process, so
 * several tests put it back when they end.
 */
#include <gtest/gtest.h>

#include "audio/sound.h"
#include "dictionary/store.h"
#include "app/app.h"
#include "app/shell_fixture.h"
#include "app/wiring.h"
#include "platform/memory/fake_audio.h"
#include "platform/memory/fake_key_layout.h"
#include "platform/memory/fake_keyboard.h"
#include "platform/memory/fake_master_volume.h"
#include "shortcuts/registry.h"
#include "shortcuts/state.h"

namespace quorril::app {
namespace {

using Args = std::vector<std::string>;

// The steps a test scripts, kept in the handle (the record's entries are
// plain functions, so what a test shares with them sits here); each one
// left alone is the area's own.
struct ScriptedShell {
  std::function<Result<std::string>(const AppHandle&, const std::filesystem::path&)>
      transcribe_wav_file = &app::transcribe_wav_file;
  std::function<Result<std::string>(const AppHandle&, const std::filesystem::path&,
                                    cli::ImportStrategy)>
      apply_config_import = &app::apply_config_import;
  std::function<Result<void>(const AppHandle&, uint16_t)> start_http_api = &app::start_http_api;
  std::function<void(const AppHandle&, const cli::CliCommand&)> dispatch = &dispatch_command;
  std::function<void(const AppHandle&)> start_wake_word_listener = &app::start_wake_word_listener;
  std::function<void(const AppHandle&)> stop_wake_word_listener = &app::stop_wake_word_listener;
};

// Registers `app`'s script and stores the record that follows it.
ScriptedShell& script_shell(const AppHandle& app) {
  // The script is stored in the handle's state, which keeps the returned reference valid while the
  // handle's state lives.
  auto script = app.state().obtain<ScriptedShell>();
  // These lambdas capture nothing, as plain function entries require. Each one finds the script
  // through its handle when it is called, so a step replaced after this point still takes effect,
  // and two handles can follow different scripts.
  ShellDependencies d;
  d.transcribe_wav_file = [](const AppHandle& a, const std::filesystem::path& f) {
    return a.state().get<ScriptedShell>()->transcribe_wav_file(a, f);
  };
  d.apply_config_import = [](const AppHandle& a, const std::filesystem::path& f,
                             cli::ImportStrategy st) {
    return a.state().get<ScriptedShell>()->apply_config_import(a, f, st);
  };
  d.start_http_api = [](const AppHandle& a, uint16_t port) {
    return a.state().get<ScriptedShell>()->start_http_api(a, port);
  };
  d.dispatch = [](const AppHandle& a, const cli::CliCommand& c) {
    a.state().get<ScriptedShell>()->dispatch(a, c);
  };
  d.start_wake_word_listener = [](const AppHandle& a) {
    a.state().get<ScriptedShell>()->start_wake_word_listener(a);
  };
  d.stop_wake_word_listener = [](const AppHandle& a) {
    a.state().get<ScriptedShell>()->stop_wake_word_listener(a);
  };
  set_shell_dependencies(app, d);
  return *script;
}

// Adds the main window and the input and sound devices to the shared shell fixture. Tests set up
// their script and settings first and then call run() for a first launch or second_launch() for a
// forwarded one.
class SetupTest : public testing::ShellFixture {
 protected:
  SetupTest() {
    auto main_cfg = main_window_config();
    // EXPECT is used because the ASSERT macros contain a return statement, which a constructor
    // does not allow.
    EXPECT_TRUE(windows->create(main_cfg).ok());
    // The devices setup starts the shortcut system and the sounds on.
    auto& st = app.state();
    st.manage<platform::KeyboardState>(std::make_shared<platform::memory::FakeKeyboard>());
    st.manage<platform::KeyLayout>(std::make_shared<platform::memory::FakeKeyLayout>());
    st.manage<platform::KeyGrab>(std::make_shared<platform::memory::FakeKeyGrab>());
    st.manage<platform::AudioHost>(std::make_shared<platform::memory::FakeAudioHost>());
    st.manage<platform::MasterVolume>(std::make_shared<platform::memory::FakeMasterVolume>());
  }
  // Stops what setup started while the fixture's members and fakes still exist, since this body
  // runs before any of them is destroyed.
  ~SetupTest() override { shutdown(app); }
  Result<void> run(Args args) { return setup(app, args); }
  void second_launch(std::vector<std::string> args, const std::string& cwd) {
    handle_second_instance(app, std::move(args), cwd);
  }
  bool main_visible() { return windows->state("main")->visible; }
  // Installed by the member initializer, before the constructor body runs, so every test starts
  // with the record in place and the real steps as defaults.
  ScriptedShell& shell = script_shell(app);
  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (auto& e : app.recorded_events()->events()) {
      // Payloads are compared as JSON text, which lets a test check the content and the number of
      // events in one comparison.
      if (e.event == name) out.push_back(e.payload.dump());
    }
    return out;
  }
};

TEST_F(SetupTest, ManualLaunchShowsTheMainWindowAndBuildsTheTray) {
  ASSERT_TRUE(run({"quorril"}).ok());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Showing main window (manual launch)"));
  auto journal = windows->journal();
  // Finds the first place where an operation occurs in the journal, so comparing two results
  // compares the order of the calls.
  auto at = [&](const std::string& op) { return std::find(journal.begin(), journal.end(), op); };
  ASSERT_NE(at("unminimize main"), journal.end());
  // The window is restored, then shown, then given the focus, in that order.
  EXPECT_LT(at("unminimize main"), at("show main"));
  EXPECT_LT(at("show main"), at("set_focus main"));
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(tray->created());
  EXPECT_TRUE(windows->exists("recording_overlay"));
  // The overlay window is created at the start but stays hidden until something asks for it.
  EXPECT_FALSE(windows->state("recording_overlay")->visible);
  EXPECT_FALSE(control->exit_requested());
  // The background parts of a desktop run are started.
  EXPECT_NE(app.state().get<audio::SoundManager>(), nullptr);
  // Polling begins in the background and may not have started yet when setup returns.
  EXPECT_TRUE(eventually([&] { return shortcuts::shortcut_state(app).polling_started.load(); }));
}

// Runs the same test once for each of the two flags that keep the window hidden.
class HiddenStartTest : public SetupTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HiddenStartTest, KeepsTheWindowHidden) {
  // The additional argument in the middle neither stops the start nor keeps the flag after it from
  // being seen.
  ASSERT_TRUE(run({"quorril", "--transcription-x", GetParam()}).ok());
  EXPECT_TRUE(
      logs.contains(log::Level::Info, "Starting minimized to tray (--autostart or --hidden)"));
  EXPECT_FALSE(logs.contains("Showing main window"));
  EXPECT_FALSE(main_visible());
  EXPECT_TRUE(tray->created());
}
INSTANTIATE_TEST_SUITE_P(Flags, HiddenStartTest, ::testing::Values("--hidden", "--autostart"));

TEST_F(SetupTest, FlagInAnotherCaseIsNotRecognised) {
  // Flags are matched by exact case, so this start is treated as a manual one and shows the
  // window.
  ASSERT_TRUE(run({"quorril", "--Hidden"}).ok());
  EXPECT_TRUE(main_visible());
}

TEST_F(SetupTest, ParseErrorExitsWithCodeOneAndNoTray) {
  ::testing::internal::CaptureStderr();
  // A bad command line is not a failure of setup itself: the call returns ok, and the error is
  // reported through stderr and the requested exit code.
  ASSERT_TRUE(run({"quorril", "import", "a.quorril", "-s", "sideways"}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: Invalid strategy 'sideways'. Use 'replace' or 'merge'.\n");
  EXPECT_EQ(control->exit_requested(), 1);
  EXPECT_FALSE(tray->created());
}

TEST_F(SetupTest, QuitOnAFirstLaunchExitsZero) {
  ASSERT_TRUE(run({"quorril", "--quit"}).ok());
  EXPECT_EQ(control->exit_requested(), 0);
  // The run ends before the desktop parts are built, so no tray icon appears for a moment and
  // vanishes.
  EXPECT_FALSE(tray->created());
}

TEST_F(SetupTest, StartAtLoginIsWrittenAgainOnlyWhenEnabled) {
  ASSERT_TRUE(run({"quorril", "--quit"}).ok());
  // With start at login switched off, a launch must not create the entry. Once it is on, the next
  // launch writes it again, giving one write in total.
  EXPECT_EQ(autostart->writes(), 0);
  autostart->set_enabled(true);
  ASSERT_TRUE(run({"quorril", "--quit"}).ok());
  EXPECT_EQ(autostart->writes(), 1);
}

TEST_F(SetupTest, OneShotImportFlushesItsWritesBeforeReportingSuccess) {
  std::string seen;
  // Stands in for the import by saving a word through the dictionary, which leaves a pending write
  // in the store.
  shell.apply_config_import = [&](const AppHandle& a, const std::filesystem::path& f,
                                            cli::ImportStrategy s) -> Result<std::string> {
    seen = f.string();
    EXPECT_EQ(s, cli::ImportStrategy::Merge);
    EXPECT_TRUE(dictionary::save_dictionary(a, {"imported"}).ok());
    return std::string("Configuration imported successfully.");
  };
  // A slow store: only a flush puts the words on disk in time.
  app.state().replace(std::make_shared<KvStoreService>(std::chrono::hours(1)));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run({"quorril", "import", "c.quorril", "--strategy", "merge"}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Configuration imported successfully.\n");
  // A first launch passes the path on as it was typed, without making it absolute.
  EXPECT_EQ(seen, "c.quorril");
  EXPECT_EQ(control->exit_requested(), 0);
  // The store would wait an hour before writing, and it still exists at this point. The word can
  // therefore be in the file only because the run flushed it.
  auto file = fs::read_file(dir.path() / "app_data" / "dictionary.json");
  ASSERT_TRUE(file.ok());
  EXPECT_NE(file->find("imported"), std::string::npos);
}

TEST_F(SetupTest, FailedImportReportsOnStandardError) {
  shell.apply_config_import = [](const AppHandle&, const std::filesystem::path&,
                                           cli::ImportStrategy) -> Result<std::string> {
    // The message already begins with "Error:", and the output must not repeat that word.
    return Error("Error: File must have a .quorril extension.");
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(run({"quorril", "import", "c.txt"}).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: File must have a .quorril extension.\n");
  EXPECT_EQ(control->exit_requested(), 1);
}

TEST_F(SetupTest, HeadlessTranscriptionOutcomes) {
  struct Row {
    Result<std::string> result;
    std::string out, err;
    int code;
  };
  std::vector<Row> rows;
  // An empty transcript counts as a failure with its own message and code 1. For an error, only
  // the outer message is printed; the cause "no such file" does not reach the user.
  rows.push_back({std::string("hello world"), "hello world\n", "", 0});
  rows.push_back({std::string(""), "", "Transcription produced no text\n", 1});
  rows.push_back(
      {Error("Failed to read WAV", Error("no such file")), "", "Failed to read WAV\n", 1});
  for (auto& row : rows) {
    fs::TempDir d;
    // Each row gets its own handle and fakes, so an exit code or output from the row before cannot
    // make the next one pass.
    AppHandle a = AppHandle::for_test(d.path());
    auto ctl = std::make_shared<platform::memory::FakeAppControl>();
    a.state().manage<platform::AppControl>(ctl);
    a.state().manage(std::make_shared<KvStoreService>());
    auto tr = std::make_shared<platform::memory::FakeTray>();
    a.state().manage<platform::Tray>(tr);
    script_shell(a).transcribe_wav_file = [&](const AppHandle&, const std::filesystem::path& f) {
      EXPECT_EQ(f, "a.wav");
      return row.result;
    };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured, because a caller may read the transcript from stdout and must not
    // find messages mixed into it.
    ASSERT_TRUE(setup(a, {"quorril", "transcribe", "a.wav"}).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.out);
    EXPECT_EQ(ctl->exit_requested(), row.code);
    EXPECT_FALSE(tr->created());
  }
}

TEST_F(SetupTest, TranscriptionDictionarySources) {
  std::vector<std::string> words;
  shell.transcribe_wav_file = [&](const AppHandle& a, const std::filesystem::path&) {
    // Read during the transcription step, which is when the words from the file have to be in
    // effect.
    words = dictionary::get_dictionary_words(a);
    return Result<std::string>(std::string("x"));
  };
  auto list = dir.path() / "words.txt";
  ASSERT_TRUE(fs::write_file_atomic(list, "  Alpha  \r\n\nBeta\nAlpha").ok());
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run({"quorril", "transcribe", "--dictionary-file", list.string(), "a.wav"}).ok());
  ::testing::internal::GetCapturedStdout();
  // Spaces and the carriage return are trimmed and the blank line is skipped, but the second
  // "Alpha" stays.
  EXPECT_EQ(words, (std::vector<std::string>{"Alpha", "Beta", "Alpha"}));
  // Without -v a transcription run lowers the log to errors; the test after this one passes -v and
  // gets Debug.
  EXPECT_EQ(log::max_level(), log::Level::Error);
}

TEST_F(SetupTest, UnreadableDictionaryFileEndsTheRun) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      run({"quorril", "transcribe", "a.wav", "--dictionary-file", "/nonexistent/w.txt", "-v"})
          .ok());
  auto err = ::testing::internal::GetCapturedStderr();
  // The check stops after the path, because the reason that follows is not fixed by the test.
  EXPECT_EQ(err.rfind("Error: cannot read --dictionary-file /nonexistent/w.txt: ", 0), 0u) << err;
  EXPECT_EQ(control->exit_requested(), 1);
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  // The level belongs to the process and not to the handle, so it would carry over into later
  // tests.
  log::set_max_level(log::Level::Info);
}

TEST_F(SetupTest, NoDictionaryWinsOverADictionaryFile) {
  // The sentinel shows that the step ran: an empty list at the end can only come from the
  // assignment below.
  std::vector<std::string> words{"sentinel"};
  ASSERT_TRUE(dictionary::save_dictionary(app, {"stored"}).ok());
  shell.transcribe_wav_file = [&](const AppHandle& a, const std::filesystem::path&) {
    words = dictionary::get_dictionary_words(a);
    return Result<std::string>(std::string("x"));
  };
  ::testing::internal::CaptureStdout();
  // The dictionary file does not exist, and reading it would have ended the run as in the test
  // above. The stored word must not appear either, so the flag overrides both sources.
  ASSERT_TRUE(run({"quorril", "transcribe", "a.wav", "--no-dictionary", "--dictionary-file",
                   "/nonexistent"})
                  .ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(words.empty());
  log::set_max_level(log::Level::Info);
}

TEST_F(SetupTest, LegacyWordsMoveIntoTheDictionary) {
  ASSERT_TRUE(dictionary::save_dictionary(app, {"FOO"}).ok());
  set([](auto& s) { s.dictionary = {"Foo", "foo", "Bar"}; });
  ASSERT_TRUE(run({"quorril", "--hidden"}).ok());
  // Words are compared without regard to case, and the spelling already in the dictionary wins:
  // "Foo" and "foo" are dropped in favour of "FOO", and "Bar" is added at the end.
  EXPECT_EQ(*dictionary::load_dictionary(app), (std::vector<std::string>{"FOO", "Bar"}));
  // The old list is emptied after the move, so the next start has nothing to merge again.
  EXPECT_TRUE(settings::load_settings(app).dictionary.empty());
  EXPECT_EQ(dictionary::get_dictionary_words(app), (std::vector<std::string>{"FOO", "Bar"}));
  // Duplicates inside the old list are dropped too, keeping the first spelling. "ab" stays, since
  // whole words are compared and not beginnings.
  EXPECT_EQ(merge_legacy_words({}, {"a", "A", "ab"}), (std::vector<std::string>{"a", "ab"}));
}

TEST_F(SetupTest, SavedLogLevelInAnyCase) {
  set([](auto& s) { s.log_level = "DEBUG"; });
  ASSERT_TRUE(run({"quorril", "--hidden"}).ok());
  EXPECT_EQ(log::max_level(), log::Level::Debug);
  log::set_max_level(log::Level::Info);
}

TEST_F(SetupTest, UnknownSavedLogLevelKeepsTheStartLevel) {
  set([](auto& s) { s.log_level = "verbose"; });
  // Set to something other than the usual Info, so that a fallback to a default level would be
  // noticed.
  log::set_max_level(log::Level::Warn);
  // An argument that merely begins like --quit does not end the run, so setup gets as far as the
  // saved level.
  ASSERT_TRUE(run({"quorril", "--quit-not"}).ok());
  EXPECT_EQ(log::max_level(), log::Level::Warn);
  log::set_max_level(log::Level::Info);
}

TEST_F(SetupTest, OverlayModeAlwaysMustBeExact) {
  set([](auto& s) { s.overlay_mode = "Always"; });
  ASSERT_TRUE(run({"quorril"}).ok());
  // Gives a wrongly scheduled overlay time to reach the main thread's queue, and the drain then
  // runs it, so that the check below would see it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  main->drain();
  EXPECT_FALSE(windows->state("recording_overlay")->visible);
}

TEST_F(SetupTest, HttpApiPortInUseIsReportedAndStartGoesOn) {
  set([](auto& s) { s.api_enabled = true; });
  // The kind "port_in_use" selects the long dialog text with the advice on choosing another port.
  // An error without it gets the short text tested further down.
  shell.start_http_api = [](const AppHandle&, uint16_t port) -> Result<void> {
    return std::move(
        Error(fmt::format("Port {} is already in use", port)).with_kind("port_in_use"));
  };
  ASSERT_TRUE(run({"quorril"}).ok());
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "HTTP API not started at boot: Port 4800 is already in use"));
  // The dialog may open after setup has returned, so the test waits for it before reading its
  // text.
  ASSERT_TRUE(eventually([&] { return dialogs->shown().size() == 1; }));
  auto shown = dialogs->shown()[0];
  EXPECT_EQ(shown.title, "Local API Error");
  EXPECT_EQ(shown.text,
            "Failed to start the local API on port 4800.\n\nThe port is already used by another "
            "application.\n\nChoose another port in Extensions \u2192 Local API (between 1024 and "
            "65535).");
  // The API is optional: its failure is shown to the user, and the rest of the start goes on.
  EXPECT_TRUE(main_visible());
}

TEST_F(SetupTest, ColdStartCommandIsDispatchedOnItsOwnThread) {
  std::promise<std::string> got;
  auto caller = std::this_thread::get_id();
  shell.dispatch = [&](const AppHandle&, const cli::CliCommand& c) {
    // A slow command must not hold up the start, so the thread that called setup may not be the
    // one running it.
    EXPECT_NE(std::this_thread::get_id(), caller);
    got.set_value(cli::debug_form(c));
  };
  // Keeping the window hidden does not suppress the command given beside it.
  ASSERT_TRUE(run({"quorril", "--llm-mode", "2", "--hidden"}).ok());
  auto f = got.get_future();
  // Waiting here also keeps the promise alive until the other thread has set its value.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(f.get(), "LlmMode(2)");
  EXPECT_TRUE(logs.contains("CLI dispatch (cold start): LlmMode(2)"));
}

TEST_F(SetupTest, ClosingAWindowHidesItAndEndsSuspension) {
  // The flags are put into the state by hand, because setup is not run in this test and would
  // otherwise provide them.
  auto flags = std::make_shared<shortcuts::ShortcutState>();
  flags->suspended = true;
  flags->capture_mode = true;
  app.state().manage(flags);
  ASSERT_TRUE(windows->show("main").ok());
  // The result false keeps the window from being closed: it is hidden instead and the application
  // stays in the tray. Other events return true and go on as usual.
  EXPECT_FALSE(handle_window_event(app, "main", platform::WindowEvent::CloseRequested));
  EXPECT_FALSE(main_visible());
  // With the window gone the user could no longer end the suspension or the key capture there, and
  // shortcuts would stay dead.
  EXPECT_FALSE(flags->suspended);
  EXPECT_FALSE(flags->capture_mode);
  EXPECT_TRUE(handle_window_event(app, "main", platform::WindowEvent::Focused));
}

TEST_F(SetupTest, TheMainWindowLosingTheFocusEndsAShortcutCapture) {
  auto flags = std::make_shared<shortcuts::ShortcutState>();
  flags->capture_mode = true;
  flags->captured_keys = {17, 75};
  app.state().manage(flags);
  EXPECT_TRUE(handle_window_event(app, "recording_overlay", platform::WindowEvent::Unfocused));
  EXPECT_TRUE(flags->capture_mode);  // another window's focus is not the settings screen's
  EXPECT_TRUE(handle_window_event(app, "main", platform::WindowEvent::Unfocused));
  EXPECT_FALSE(flags->capture_mode);
  // Keys gathered so far are thrown away with the capture, so the next one does not begin with
  // them.
  EXPECT_TRUE(flags->captured_keys.empty());
}

// ---- the second instance ------------------------------------------------------

TEST_F(SetupTest, SecondLaunchWithoutArgumentsShowsTheWindow) {
  second_launch({"quorril"}, "/");
  EXPECT_TRUE(main_visible());
  ASSERT_TRUE(windows->hide("main").ok());
  // For a second launch --hidden leaves the window as it is, but --autostart shows it. This
  // differs from a first launch, where both flags keep it hidden.
  second_launch({"quorril", "--hidden"}, "/");
  EXPECT_FALSE(main_visible());
  second_launch({"quorril", "--autostart"}, "/");
  EXPECT_TRUE(main_visible());
}

TEST_F(SetupTest, SecondLaunchWithABadFlagLogsAndShows) {
  // The mode is outside 1 to 4. There is no exit code to give here, as the running application
  // goes on, so the error goes to the log and the window comes forward.
  second_launch({"quorril", "--llm-mode", "7"}, "/");
  EXPECT_TRUE(
      logs.contains(log::Level::Error, "Error: Invalid prompt '7'. Must be 1, 2, 3, or 4."));
  EXPECT_TRUE(main_visible());
}

TEST_F(SetupTest, SecondLaunchDispatchesOnTheSameThread) {
  std::thread::id seen;
  shell.dispatch = [&](const AppHandle&, const cli::CliCommand&) {
    seen = std::this_thread::get_id();
  };
  second_launch({"quorril", "--llm-mode", "2"}, "/");
  // The command has finished when second_launch returns, so no waiting is needed, in contrast to
  // the cold start.
  EXPECT_EQ(seen, std::this_thread::get_id());
  EXPECT_TRUE(logs.contains(log::Level::Info, "CLI dispatch (hot): LlmMode(2)"));
}

TEST_F(SetupTest, ForwardedImportResolvesAgainstTheLaunchDirectory) {
  std::string seen;
  shell.apply_config_import = [&](const AppHandle& a, const std::filesystem::path& f,
                                            cli::ImportStrategy) -> Result<std::string> {
    // The running application has a working directory of its own, so a relative path must be
    // joined to the one of the launch that sent it.
    seen = f.string();
    EXPECT_TRUE(dictionary::save_dictionary(a, {"new"}).ok());
    return std::string("Configuration imported successfully.");
  };
  // The words already loaded in memory. The import saves only to the store, so reading "new"
  // afterwards shows that this copy was refreshed.
  app.state().manage(std::make_shared<dictionary::Dictionary>(std::vector<std::string>{"old"}));
  second_launch({"quorril", "import", "conf/c.quorril"}, "/home/someone");
  EXPECT_EQ(seen, "/home/someone/conf/c.quorril");
  EXPECT_TRUE(logs.contains("CLI import (hot-reload): Configuration imported successfully."));
  EXPECT_EQ(dictionary::get_dictionary_words(app), std::vector<std::string>{"new"});
  // Exactly one event is expected, carrying the imported list, so that open pages can update
  // without asking again.
  EXPECT_EQ(events_named("dictionary:updated"), std::vector<std::string>{R"(["new"])"});
  EXPECT_EQ(events_named("config-imported").size(), 1u);
  EXPECT_TRUE(logs.contains("Hot-reload side effects applied after CLI import"));
  // An absolute path stays as it is.
  second_launch({"quorril", "import", "/abs/c.quorril"}, "/home/someone");
  EXPECT_EQ(seen, "/abs/c.quorril");
}

TEST_F(SetupTest, ForwardedImportFailureReloadsNothing) {
  shell.apply_config_import = [](const AppHandle&, const std::filesystem::path&,
                                           cli::ImportStrategy) -> Result<std::string> {
    return Error("Error: File must have a .quorril extension.");
  };
  second_launch({"quorril", "import", "c.txt"}, "/");
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "CLI import failed: Error: File must have a .quorril extension."));
  // A failed import changed nothing, so the pages must not be told to reload.
  EXPECT_TRUE(events_named("config-imported").empty());
}

// The listener follows the imported switch: an import that turns voice mode
// off stops it (the microphone is not listened to against the settings), one
// that leaves it on restarts it with the imported phrases.
TEST_F(SetupTest, ForwardedImportStopsOrRestartsTheListenerByTheImportedSwitch) {
  // Records the order as well as the calls: a restart has to stop the old listener before it
  // starts the new one.
  std::vector<std::string> calls;
  shell.stop_wake_word_listener = [&](const AppHandle&) { calls.push_back("stop"); };
  shell.start_wake_word_listener = [&](const AppHandle&) { calls.push_back("start"); };
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    calls.clear();
    // The switch changes inside the import step. The expected calls therefore come out right only
    // if the setting is read after the import and not before.
    shell.apply_config_import = [this, enabled](
                                              const AppHandle&, const std::filesystem::path&,
                                              cli::ImportStrategy) -> Result<std::string> {
      set([enabled](auto& s) { s.wake_word_enabled = enabled; });
      return std::string("Configuration imported successfully.");
    };
    second_launch({"quorril", "import", "c.quorril"}, "/");
    EXPECT_EQ(calls, enabled ? (std::vector<std::string>{"stop", "start"})
                             : (std::vector<std::string>{"stop"}));
  }
}

TEST_F(SetupTest, ForwardedImportWithAlwaysOverlayShowsIt) {
  // A full start comes first because it creates the overlay window that the import is then
  // expected to show.
  ASSERT_TRUE(run({"quorril", "--hidden"}).ok());
  shell.apply_config_import = [this](const AppHandle&, const std::filesystem::path&,
                                               cli::ImportStrategy) -> Result<std::string> {
    set([](auto& s) { s.overlay_mode = "always"; });
    return std::string("Configuration imported successfully.");
  };
  second_launch({"quorril", "import", "c.quorril"}, "/");
  // Showing the overlay may take place after the call has returned, so the test polls for it.
  EXPECT_TRUE(eventually([&] { return windows->state("recording_overlay")->visible; }));
}

TEST(DictionaryFileWords, SplitsTrimsAndKeepsRepeats) {
  // Windows line ends, a blank line and a final newline add no empty words.
  EXPECT_EQ(dictionary_file_words("  Alpha \r\n\r\nBeta\nAlpha\n"),
            (std::vector<std::string>{"Alpha", "Beta", "Alpha"}));
  EXPECT_TRUE(dictionary_file_words("").empty());
}

TEST(HttpApiErrorText, OtherFailures) {
  // The port is passed but does not appear in the text, since it is of no help for this kind of
  // failure.
  EXPECT_EQ(http_api_error_text(Error("bind failed"), 4800),
            "Failed to start the local API: bind failed");
}

}  // namespace
}  // namespace quorril::app

namespace quorril::app {
namespace {

TEST(ConfigureLogging, StartsAnOversizedLogFileAfresh) {
  // The two sizes lie on either side of the limit: a file of 1048576 bytes is still appended to,
  // and one byte more makes the start replace it.
  for (size_t size : {size_t{1'048'576}, size_t{1'048'577}}) {
    fs::TempDir dir;
    AppHandle app = AppHandle::for_test(dir.path());
    auto file = dir.path() / "logs" / "quorril.log";
    ASSERT_TRUE(fs::create_dir_all(file.parent_path()).ok());
    ASSERT_TRUE(fs::write_file_atomic(file, std::string(size, 'x')).ok());
    configure_logging(app, false);
    QLOG_WARN(kLogTarget, "fresh line");
    // Sinks, target limits and level are shared by the process. Clearing them detaches the log
    // from this directory before it is deleted and keeps the second round from writing to the
    // first round's file.
    log::clear_sinks();
    log::clear_target_limits();
    log::set_max_level(log::Level::Info);
    auto content = fs::read_file(file);
    ASSERT_TRUE(content.ok());
    if (size == 1'048'576) {
      EXPECT_EQ(content->size() > size, true) << "a file at the limit is appended to";
      EXPECT_EQ(content->substr(0, 4), "xxxx");
    } else {
      // A record begins with a bracket, so the first character tells a new record from the old
      // filler.
      EXPECT_EQ(content->substr(0, 1), "[") << "an oversized file is started afresh";
      // The bound leaves room for the new record but not for any large part of the old content.
      EXPECT_LT(content->size(), 200u);
    }
    EXPECT_NE(content->find("fresh line"), std::string::npos);
    // The pages get every record as "log-record".
    EXPECT_GE(app.recorded_events()->count("log-record"), 1u);
  }
}

}  // namespace
}  // namespace quorril::app
