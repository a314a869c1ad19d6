/*
 * Runs the settings commands directly and checks the reply, the record a fresh load returns and
 * the bytes of settings.json. The fixture puts an application handle over a temporary directory;
 * call() wraps arguments into an Invocation, while stored() and on_disk() read back what a command
 * left behind. Loading creates the file when there is none, so checks on its bytes or existence
 * depend on what ran before. The later tests do without the fixture: they give the platform
 * queries a made-up environment or directory tree and time the server wait on a manual clock.
 */
#include "commands/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "core/fs.h"
#include "core/log.h"
#include "platform/master_volume.h"
#include "platform/memory/fake_master_volume.h"
#include "settings/platform_queries.h"
#include "settings/server_stop.h"
#include "settings/settings.h"

namespace quorril::commands {
namespace {
namespace stdfs = std::filesystem;
using settings::AppSettings;
using settings::PasteMethod;

class SettingsCommands : public ::testing::Test {
 protected:
  // Declared first because the initialisers below read dir.path(). Members are built in
  // declaration order and destroyed in reverse, so the directory also outlives app.
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  stdfs::path data = dir.path() / "app_data";
  stdfs::path file = data / "settings.json";

  // Without an argument the request carries an empty object, which serves both commands that take
  // no parameters and the missing-argument checks.
  Invocation call(Json args = Json::object()) {
    return Invocation{app, std::move(args), "main", ""};
  }
  // Goes through the loader, so a check sees what was persisted and not what the command replied.
  // With no file present the loader writes the defaults, so this call can itself create
  // settings.json.
  AppSettings stored() { return settings::load_settings(app); }
  // The marker keeps a missing file apart from an empty one, which reads as an empty string.
  std::string on_disk() { return fs::read_file(file).value_or("<missing>"); }
  // Rewrites settings.json in the compact form, so a later save shows.
  void compact_on_disk() {
    // Holds the same record in different bytes from those save_settings writes. Unchanged bytes
    // afterwards therefore mean that no save took place, even where a save would have stored an
    // identical record.
    ASSERT_TRUE(fs::write_file_atomic(file, settings::settings_to_compact(stored())).ok());
  }
};

TEST_F(SettingsCommands, EveryCommandIsRegistered) {
  auto& table = CommandTable::instance();
  for (const char* name : {"get_all_settings",
                           "get_current_language",
                           "set_current_language",
                           "set_copy_to_clipboard",
                           "set_auto_insert",
                           "set_paste_method",
                           "set_persist_history",
                           "set_keep_recordings",
                           "set_remove_hesitations",
                           "set_log_level",
                           "set_show_in_dock",
                           "get_recent_transcriptions",
                           "clear_history",
                           "get_usage_stats",
                           "get_onboarding_state",
                           "set_onboarding_used_home_shortcut",
                           "set_onboarding_transcribed_outside_app",
                           "set_onboarding_added_dictionary_word",
                           "set_onboarding_congrats_dismissed",
                           "get_layout_fallback_state",
                           "get_linux_session_type",
                           "get_linux_distro_info",
                           "is_pacman_managed",
                           "dismiss_wayland_notice",
                           "dismiss_wayland_clipboard_fallback",
                           "get_output_volume_unsupported_reason",
                           "check_accessibility_permission",
                           "open_accessibility_settings"}) {
    // A name that is not registered gives an empty result, so the assertion has to end the test
    // before c is dereferenced.
    auto c = table.find(name);
    ASSERT_TRUE(c.has_value()) << name;
    EXPECT_TRUE(c->sync) << name;
  }
}

TEST_F(SettingsCommands, GetAllSettingsAnswersTheWholeRecord) {
  AppSettings s;
  s.mic_id = "dev";
  ASSERT_TRUE(settings::save_settings(app, s).ok());
  auto reply = get_all_settings(call());
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*reply, Json::parse(settings::settings_to_compact(s)));
  EXPECT_EQ((*reply)["mic_id"], "dev");
  // The word list of this record is empty, and the serialised form drops the key instead of
  // writing an empty array.
  EXPECT_FALSE(reply->contains("dictionary"));
  // The record saved above did not set language, so this is the text a default record carries.
  EXPECT_EQ(*get_current_language(call()), "default");
}

TEST_F(SettingsCommands, BooleanSettersStoreOneField) {
  struct Case {
    Result<Json> (*command)(const Invocation&);
    const char* key;
    // A pointer to member lets one loop alter the matching field of the expected record for
    // whichever command the row names.
    bool AppSettings::*field;
  };
  const Case cases[] = {
      {set_copy_to_clipboard, "enabled", &AppSettings::copy_to_clipboard},
      {set_auto_insert, "enabled", &AppSettings::auto_insert},
      {set_keep_recordings, "enabled", &AppSettings::keep_recordings},
      {set_remove_hesitations, "enabled", &AppSettings::remove_hesitations},
      {set_show_in_dock, "show", &AppSettings::show_in_dock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Trying both values means that at least one pass has to change the field, whatever its
    // default is.
    for (bool value : {true, false}) {
      // Copied before the call and altered in one field. Comparing whole records then also catches
      // a setter that disturbs a neighbouring field.
      AppSettings expected = stored();
      expected.*c.field = value;
      auto reply = c.command(call({{c.key, value}}));
      ASSERT_TRUE(reply.ok()) << reply.error().full();
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(stored(), expected);
    }
    // A missing or mistyped argument changes nothing.
    std::string before = on_disk();
    EXPECT_FALSE(c.command(call()).ok());
    // The text "true" is not converted: the argument has to be a JSON bool.
    EXPECT_FALSE(c.command(call({{c.key, "true"}})).ok());
    EXPECT_EQ(on_disk(), before);
  }
  // set_auto_insert(true) leaves the paste method alone.
  ASSERT_TRUE(set_paste_method(call({{"method", "direct"}})).ok());
  ASSERT_TRUE(set_auto_insert(call({{"enabled", true}})).ok());
  EXPECT_EQ(stored().paste_method, PasteMethod::Direct);
}

TEST_F(SettingsCommands, SetPasteMethodMapsEveryText) {
  struct Case {
    const char* method;
    bool auto_insert_before;
    PasteMethod stored;
    bool auto_insert_after;
  };
  // The three spellings of none store CtrlV and turn auto_insert from true to false. Unknown text,
  // such as ctrl-shift-v with hyphens, the empty string or paste, is still accepted: it stores
  // CtrlV and leaves auto_insert as it was. The reader of settings.json is stricter and refuses
  // spellings it does not know.
  const Case cases[] = {
      {"none", true, PasteMethod::CtrlV, false},
      {"NONE", true, PasteMethod::CtrlV, false},
      {"None", true, PasteMethod::CtrlV, false},
      {"CtrlShiftV", true, PasteMethod::CtrlShiftV, true},
      {"CTRL_SHIFT_V", true, PasteMethod::CtrlShiftV, true},
      {"ctrl-shift-v", true, PasteMethod::CtrlV, true},
      {"Direct", false, PasteMethod::Direct, false},
      {"", true, PasteMethod::CtrlV, true},
      {"paste", false, PasteMethod::CtrlV, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_TRUE(set_auto_insert(call({{"enabled", c.auto_insert_before}})).ok());
    // Starting from Direct means a CtrlV result has to come from the next call, not from the
    // default or the previous row.
    ASSERT_TRUE(set_paste_method(call({{"method", "direct"}})).ok());
    ASSERT_TRUE(set_paste_method(call({{"method", c.method}})).ok());
    EXPECT_EQ(stored().paste_method, c.stored);
    EXPECT_EQ(stored().auto_insert, c.auto_insert_after);
  }
}

TEST_F(SettingsCommands, SetCurrentLanguageAcceptsThreeExactCodes) {
  ASSERT_TRUE(set_current_language(call({{"lang", "fr"}})).ok());
  EXPECT_EQ(*get_current_language(call()), "fr");
  std::string before = on_disk();
  // Codes are matched as exact text, so upper case and a trailing space are refused like an
  // unknown code. The message repeats the input as given; for the empty string it ends after the
  // colon and space.
  for (const char* code : {"FR", "fr ", "de", ""}) {
    auto r = set_current_language(call({{"lang", code}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), std::string("Unsupported language code: ") + code);
    EXPECT_EQ(on_disk(), before);
  }
}

TEST_F(SettingsCommands, SetLogLevelStoresTheTextAndAppliesTheLevel) {
  // The level belongs to the whole process, not to the fixture, so it is remembered here and put
  // back at the end for the tests that follow.
  log::Level previous = log::max_level();
  ASSERT_TRUE(set_log_level(call({{"level", "Trace"}})).ok());
  // The text is stored with the caller's capitals, although Trace and OFF are both understood when
  // the level is applied.
  EXPECT_EQ(stored().log_level, "Trace");
  EXPECT_EQ(log::max_level(), log::Level::Trace);
  ASSERT_TRUE(set_log_level(call({{"level", "OFF"}})).ok());
  EXPECT_EQ(log::max_level(), log::Level::Off);
  // Set behind the command's back so that the file says OFF while the process runs at Warn. A
  // refused call that touched either one would then show in the checks below.
  log::set_max_level(log::Level::Warn);
  for (const char* text : {"loud", ""}) {
    auto r = set_log_level(call({{"level", text}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), std::string("Invalid log level: ") + text);
  }
  EXPECT_EQ(stored().log_level, "OFF");
  EXPECT_EQ(log::max_level(), log::Level::Warn);
  log::set_max_level(previous);
}

TEST_F(SettingsCommands, SaveFailureIsTheReplyAndKeepsTheRunningLevel) {
  // A regular file now takes the place of the data directory, so the directory cannot be created
  // and the save fails before settings.json is written.
  ASSERT_TRUE(fs::write_file_atomic(data, "not a directory").ok());
  log::Level previous = log::max_level();
  // The braced list runs all four commands before the first check. Their arguments are valid, so
  // the failed save is what each reply has to report.
  for (auto r :
       {set_copy_to_clipboard(call({{"enabled", true}})), set_log_level(call({{"level", "trace"}})),
        set_onboarding_added_dictionary_word(call()), dismiss_wayland_notice(call())}) {
    ASSERT_FALSE(r.ok());
    // rfind with position 0 is a prefix test. The rest of the message describes the underlying
    // failure and is left open.
    EXPECT_EQ(r.error().full().rfind("create_dir_all failed: ", 0), 0u) << r.error().full();
  }
  // trace is a valid level, but it must not take effect when it could not be stored, or the
  // process and the file would disagree.
  EXPECT_EQ(log::max_level(), previous);
}

TEST_F(SettingsCommands, OnboardingSettersWriteOnlyOnChange) {
  auto fresh = get_onboarding_state(call());
  EXPECT_EQ(
      fresh->dump(),
      R"({"added_dictionary_word":false,"congrats_dismissed":false,"transcribed_outside_app":false,"used_home_shortcut":false})");

  auto first = set_onboarding_added_dictionary_word(call());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["added_dictionary_word"], true);
  compact_on_disk();
  std::string before = on_disk();
  auto again = set_onboarding_added_dictionary_word(call());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(on_disk(), before) << "an already set flag writes nothing";

  // This setter answers null where the other onboarding setters answer the whole state, but it
  // skips the write for a flag already set in the same way.
  EXPECT_TRUE(set_onboarding_congrats_dismissed(call())->is_null());
  compact_on_disk();
  before = on_disk();
  EXPECT_TRUE(set_onboarding_congrats_dismissed(call())->is_null());
  EXPECT_EQ(on_disk(), before);

  ASSERT_TRUE(set_onboarding_used_home_shortcut(call()).ok());
  auto last = set_onboarding_transcribed_outside_app(call());
  // Each setter changes its own flag on top of the stored state, so the last reply shows all four
  // flags gathered over the calls above.
  EXPECT_EQ(*last, (Json{{"used_home_shortcut", true},
                         {"transcribed_outside_app", true},
                         {"added_dictionary_word", true},
                         {"congrats_dismissed", true}}));
}

TEST_F(SettingsCommands, DismissingANoticeSavesEveryTime) {
  EXPECT_TRUE(dismiss_wayland_notice(call())->is_null());
  EXPECT_TRUE(stored().wayland_notice_dismissed);
  compact_on_disk();
  std::string before = on_disk();
  EXPECT_TRUE(dismiss_wayland_notice(call())->is_null());
  // The flag was already set, so the record is the same. The bytes differ because the second call
  // saved again and replaced the compact form.
  EXPECT_NE(on_disk(), before);
  EXPECT_TRUE(dismiss_wayland_clipboard_fallback(call())->is_null());
  EXPECT_TRUE(stored().wayland_clipboard_fallback_dismissed);
}

TEST_F(SettingsCommands, HistoryAndStatsReplies) {
  auto list = get_recent_transcriptions(call());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, Json::array());
  ASSERT_TRUE(set_persist_history(call({{"enabled", true}})).ok());
  EXPECT_TRUE(stored().persist_history);
  EXPECT_TRUE(clear_history(call())->is_null());
  EXPECT_FALSE(set_persist_history(call()).ok());

  auto usage = get_usage_stats(call());
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(*usage, (Json{{"writing_speed_wpm", 0.0},
                          {"words_current_month", 0},
                          {"local_audio_mb", 0.0},
                          {"time_saved_seconds", 0.0}}));
}

TEST_F(SettingsCommands, OutputVolumeProbe) {
  // No MasterVolume has been registered with the application state yet, and that alone counts as
  // having no volume control.
  EXPECT_EQ(*get_output_volume_unsupported_reason(call()), "no_volume_control");
  auto volume = std::make_shared<platform::memory::FakeMasterVolume>(4200);
  app.state().manage<platform::MasterVolume>(volume);
  EXPECT_TRUE(get_output_volume_unsupported_reason(call())->is_null());
  // A control that exists but cannot be read gives the same fixed reason; the text of the read
  // error is not passed on.
  volume->fail_reads("no default sink");
  EXPECT_EQ(*get_output_volume_unsupported_reason(call()), "no_volume_control");
}

TEST_F(SettingsCommands, FixedPlatformAnswers) {
  EXPECT_TRUE(get_layout_fallback_state(call())->is_null());
  EXPECT_EQ(*check_accessibility_permission(call()), true);
  EXPECT_TRUE(open_accessibility_settings(call())->is_null());
  // This holds because stored() is not used in this test: a load would have created the file.
  EXPECT_FALSE(stdfs::exists(file)) << "the queries read and write nothing";
}

TEST(PlatformQueries, SessionTypeFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> expected;
  };
  // The session variable wins when it is usable and is lowered in case, so X11 gives x11. Empty or
  // "unspecified" falls through to the display variables, where WAYLAND_DISPLAY is preferred to
  // DISPLAY. With nothing set there is no answer.
  const Case cases[] = {
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, "wayland"},
      {{{"XDG_SESSION_TYPE", "X11"}}, "x11"},
      {{{"XDG_SESSION_TYPE", "tty"}}, "tty"},
      {{{"XDG_SESSION_TYPE", ""}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, "wayland"},
      {{{"XDG_SESSION_TYPE", "unspecified"}, {"DISPLAY", ":1"}}, "x11"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    settings::PlatformProbe probe;
    // Captures c by reference, which is enough because the probe does not outlive this pass of the
    // loop.
    probe.getenv = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(settings::linux_session_type(probe), c.expected);
  }
}

TEST(PlatformQueries, DistributionAndPackageManagerFromTheFileSystem) {
  fs::TempDir root;
  settings::PlatformProbe probe;
  // Stands in for the root directory, so the queries look up usr/lib and var/lib under it and not
  // on the machine running the test.
  probe.root = root.path();
  probe.executable = "/usr/bin/quorril";
  EXPECT_FALSE(settings::linux_distro_info(probe).has_value());
  EXPECT_FALSE(settings::is_pacman_managed(probe));

  ASSERT_TRUE(fs::create_dir_all(root.path() / "usr/lib").ok());
  // Covers the parsing rules in one text: the comment line is skipped, double and single quotes
  // are stripped, an unquoted value is taken as it is, and HOME_URL does not reach the reply.
  ASSERT_TRUE(fs::write_file_atomic(root.path() / "usr/lib/os-release",
                                    "# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                    "NAME='Debian GNU/Linux'\nVERSION_ID=\"12\"\nID=debian\n"
                                    "HOME_URL=\"https://www.debian.org/\"\n")
                  .ok());
  auto info = settings::linux_distro_info(probe);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(
      info->dump(),
      R"J({"pretty_name":"Debian GNU/Linux 12 (bookworm)","name":"Debian GNU/Linux","version_id":"12","id":"debian"})J");

  auto pkg = root.path() / "var/lib/pacman/local/quorril-1.0-1";
  ASSERT_TRUE(fs::create_dir_all(pkg).ok());
  // The listed path merely begins with the executable's path, so a prefix or substring match would
  // wrongly claim ownership. Entries have no leading slash, while probe.executable has one.
  ASSERT_TRUE(
      fs::write_file_atomic(pkg / "files", "%FILES%\nusr/\nusr/bin/\nusr/bin/quorrilx\n").ok());
  EXPECT_FALSE(settings::is_pacman_managed(probe));
  ASSERT_TRUE(
      fs::write_file_atomic(pkg / "files", "%FILES%\nusr/\nusr/bin/\nusr/bin/quorril\n").ok());
  EXPECT_TRUE(settings::is_pacman_managed(probe));
}

TEST(ServerStop, WaitsAtMostTwentyPauses) {
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  // Time on this clock is under the test's control, which allows the exact comparisons below.
  auto clock = app.manual_clock();
  std::atomic<bool> running{false};
  auto start = clock->steady_now();
  settings::wait_for_server_stop(app, running);
  // The flag is already clear, so the wait returns without a single pause.
  EXPECT_EQ(clock->steady_now(), start);
  running = true;
  settings::wait_for_server_stop(app, running);
  // Nothing clears the flag, so the wait has to give up by itself. Twenty pauses in 2000 ms makes
  // 100 ms for each.
  EXPECT_EQ(clock->steady_now() - start, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace quorril::commands
