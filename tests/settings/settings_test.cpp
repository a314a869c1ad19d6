/*
 * Checks how the settings record is loaded, saved, updated and migrated, mostly through a
 * settings.json in a temporary directory. put() plants raw text, load_settings() turns it into a
 * record, and on_disk() shows whether the bytes changed. Golden files pin the serialised text,
 * with full_record() as the widest input. A load creates the file when there is none but leaves an
 * existing one alone, however unreadable; moving unreadable content aside is left to the save. The
 * last tests lower a process limit and start threads to check failed writes and competing updates.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/fs.h"
#include "core/log.h"

namespace quorril::settings {
namespace {
namespace stdfs = std::filesystem;

// Reads relative to the working directory, so the tests must run from the directory that holds
// golden. A missing file is reported with EXPECT because ASSERT cannot be used in a function that
// returns a value; the caller then goes on with an empty string.
std::string golden(const char* name) {
  auto text = fs::read_file(stdfs::path("golden") / name);
  EXPECT_TRUE(text.ok()) << name;
  return text.ok() ? *text : std::string();
}

class SettingsFile : public ::testing::Test {
 protected:
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  stdfs::path data = dir.path() / "app_data";
  stdfs::path file = data / "settings.json";

  // Writes the text as it is, without going through save_settings, so a test can plant content
  // that the writer would not produce. The directory has to be created first because no load or
  // save may have run yet.
  void put(std::string_view text) {
    ASSERT_TRUE(fs::create_dir_all(data).ok());
    ASSERT_TRUE(fs::write_file_atomic(file, text).ok());
  }
  std::string on_disk() { return fs::read_file(file).value_or("<missing>"); }
  // Needs the data directory to exist, since directory_iterator throws otherwise; put() takes care
  // of that. The iteration order is unspecified, so a test expecting several copies would have to
  // sort the result.
  std::vector<std::string> corrupt_copies() {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(data)) {
      auto name = e.path().filename().string();
      if (name.rfind("settings.json.corrupt-", 0) == 0) out.push_back(name);
    }
    return out;
  }
};

// The record the full golden file holds: every optional present, a word
// list, every width at an edge and strings that need escaping.
AppSettings full_record() {
  // Each of the sixty fields gets one assignment below. A new field needs a line here as well as
  // an entry in both full golden files, and the array test further down counts on none being left
  // out.
  AppSettings s;
  s.record_shortcut = "alt+r";
  s.last_transcript_shortcut = "alt+l";
  s.command_shortcut = "alt+c";
  s.llm_mode_1_shortcut = "alt+1";
  s.llm_mode_2_shortcut = "alt+2";
  s.llm_mode_3_shortcut = "alt+3";
  s.llm_mode_4_shortcut = "alt+4";
  s.llm_transform_1_shortcut = "alt+shift+1";
  s.llm_transform_2_shortcut = "alt+shift+2";
  s.llm_transform_3_shortcut = "alt+shift+3";
  s.llm_transform_4_shortcut = "alt+shift+4";
  s.voice_mode_toggle_shortcut = "alt+0";
  // Has to stay non-empty: an empty list is left out of the JSON object, which would shift the
  // later values in the array test.
  s.dictionary = {"Quorril", "caf\u00e9 cr\u00e8me", "say \"hi\"\\now"};
  s.record_mode = "toggle_to_talk";
  s.overlay_mode = "always";
  s.overlay_position = "top";
  s.api_enabled = true;
  // The largest values for their widths appear here and below: 65535 for 16 bits, 255 for 8, and
  // UINT32_MAX and UINT64_MAX for the wider fields. A writer or reader that went through a
  // narrower or signed type would change them.
  s.api_port = 65535;
  s.copy_to_clipboard = true;
  s.paste_method = PasteMethod::CtrlShiftV;
  s.auto_insert = false;
  s.persist_history = true;
  s.language = "fr";
  s.sound_enabled = false;
  s.sound_volume = 255;
  s.lower_output_while_recording = true;
  s.output_volume_while_recording = 0;
  // Alternating values make a swap of two neighbouring flags visible.
  s.onboarding = {true, false, true, false};
  s.cancel_shortcut = "escape";
  s.mic_id = "alsa_input.usb-Blue\tYeti/1";
  s.mic_label = "Yeti \x1f\b\f\n\r";
  s.log_level = "DEBUG";
  s.keep_recordings = true;
  s.wake_word_enabled = true;
  s.wake_word_record = "hey there";
  s.wake_word_command = "hey command";
  s.wake_word_cancel = "hey cancel";
  s.wake_word_validate = "hey done";
  s.wake_word_submit = "hey send";
  s.auto_enter_after_wake_word = true;
  s.silence_timeout_ms = UINT64_MAX;
  s.show_in_dock = false;
  s.smartmic_enabled = true;
  s.smartmic_port = 0;
  s.smartmic_relay_enabled = true;
  s.smartmic_relay_url = "https://relay.example/";
  s.smartmic_machine_id_enabled = true;
  s.smartmic_machine_id = "desk-7";
  // A present zero, which must stay distinct from an absent value when it is written and read
  // back.
  s.smartmic_token_ttl_hours = 0;
  s.smartmic_bind_address = "192.168.1.20";
  s.streaming_preview = false;
  s.overlay_size = "large";
  s.streaming_text_width = UINT32_MAX;
  s.streaming_font_size = 14;
  s.streaming_max_lines = 2;
  s.result_panel_mode = "all";
  s.result_panel_duration_secs = 12;
  s.remove_hesitations = true;
  s.wayland_notice_dismissed = true;
  s.wayland_clipboard_fallback_dismissed = true;
  return s;
}

TEST_F(SettingsFile, FirstStartWritesTheDefaultFileByteForByte) {
  AppSettings s = load_settings(app);
  EXPECT_EQ(s, AppSettings::defaults());
  EXPECT_TRUE(s.dictionary.empty());
  // Each operand is an optional tested for presence, so a stored zero or empty string would also
  // make this fail.
  EXPECT_FALSE(s.mic_id || s.mic_label || s.smartmic_relay_url || s.smartmic_machine_id ||
               s.smartmic_token_ttl_hours || s.smartmic_bind_address);
  EXPECT_EQ(s.onboarding, OnboardingState{});
  EXPECT_EQ(s.paste_method, PasteMethod::CtrlV);
  EXPECT_EQ(on_disk(), golden("default_settings.json"));
}

TEST_F(SettingsFile, FullRecordMatchesGoldenFilesInBothForms) {
  ASSERT_TRUE(save_settings(app, full_record()).ok());
  EXPECT_EQ(on_disk(), golden("full_settings.json"));
  EXPECT_EQ(settings_to_compact(full_record()), golden("full_settings_compact.json"));
  // The golden comparisons pin what is written; this round trip shows that the reader undoes the
  // escaping and keeps the edge values.
  EXPECT_EQ(load_settings(app), full_record());
}

TEST_F(SettingsFile, CompactDefaultHasNoWhitespaceAndOmitsEmptyDictionary) {
  std::string compact = settings_to_compact(AppSettings::defaults());
  EXPECT_EQ(compact.rfind("{\"record_shortcut\":\"ctrl+space\",", 0), 0u);
  // In the array form the word list sits between these two fields. Finding the two keys side by
  // side shows that the empty list was left out.
  EXPECT_NE(compact.find("\"voice_mode_toggle_shortcut\":\"ctrl+shift+0\",\"record_mode\""),
            std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
}

// Each text replaces settings.json; the expectation is the record the loader
// returns. A refused value anywhere yields the default record.
TEST_F(SettingsFile, StrictReaderTable) {
  AppSettings defaults = AppSettings::defaults();
  // Builds an expected record from the defaults plus the named change, so a row states just the
  // fields its text should affect.
  auto with = [](auto change) {
    AppSettings s;
    change(s);
    return s;
  };
  struct Case {
    const char* rule;
    std::string text;
    AppSettings expected;
  };
  // Numbers must fit their field and be written as integers: 65535 is kept for api_port, while
  // 65536, -1 and 4800.0 are refused without clamping or rounding. A refusal costs the whole
  // record, not just the field. Unknown keys are skipped, and null is accepted for optional fields
  // but not for a plain string or the word list. An unknown result_panel_mode is the exception: it
  // is replaced by the default and does not count as a refusal.
  const Case cases[] = {
      {"empty object", "{}", defaults},
      {"unknown key skipped", R"({"language":"fr","colour":"red"})",
       with([](AppSettings& s) { s.language = "fr"; })},
      {"u16 at its maximum", R"({"api_port":65535})",
       with([](AppSettings& s) { s.api_port = 65535; })},
      {"u16 above its width", R"({"api_port":65536})", defaults},
      {"negative integer", R"({"api_port":-1})", defaults},
      {"whole float refused", R"({"api_port":4800.0})", defaults},
      {"exponent refused", R"({"silence_timeout_ms":1.5e3})", defaults},
      {"u64 accepted", R"({"silence_timeout_ms":1500})", defaults},
      {"u64 beyond 64 bits", R"({"silence_timeout_ms":18446744073709551616})", defaults},
      {"u8 read without percentage check", R"({"sound_volume":255})",
       with([](AppSettings& s) { s.sound_volume = 255; })},
      {"u8 above its width", R"({"sound_volume":256})", defaults},
      {"null for a string", R"({"record_shortcut":null})", defaults},
      {"string for a bool", R"({"streaming_preview":"true"})", defaults},
      {"number for a bool", R"({"streaming_preview":1})", defaults},
      {"null optional string", R"({"mic_id":null,"language":"en"})",
       with([](AppSettings& s) { s.language = "en"; })},
      {"optional u64 null", R"({"smartmic_token_ttl_hours":null})", defaults},
      {"optional u64 zero is present", R"({"smartmic_token_ttl_hours":0})",
       with([](AppSettings& s) { s.smartmic_token_ttl_hours = 0; })},
      {"null dictionary", R"({"dictionary":null})", defaults},
      {"empty dictionary", R"({"dictionary":[]})", defaults},
      {"number inside dictionary", R"({"dictionary":["a",1]})", defaults},
      {"dictionary keeps duplicates and empties", R"({"dictionary":["b","","b"]})",
       with([](AppSettings& s) {
         // Order, repeats and empty words survive, so the loader must not tidy the list.
         s.dictionary = {"b", "", "b"};
       })},
      {"paste method snake case", R"({"paste_method":"ctrl_shift_v"})",
       with([](AppSettings& s) { s.paste_method = PasteMethod::CtrlShiftV; })},
      {"paste method variant name", R"({"paste_method":"Direct"})",
       with([](AppSettings& s) { s.paste_method = PasteMethod::Direct; })},
      {"paste method setter spelling refused", R"({"paste_method":"ctrlshiftv"})", defaults},
      {"paste method case differs", R"({"paste_method":"Ctrl_V"})", defaults},
      {"paste method NONE not migrated", R"({"paste_method":"NONE"})", defaults},
      {"paste method object form", R"({"paste_method":{"direct":null}})",
       with([](AppSettings& s) { s.paste_method = PasteMethod::Direct; })},
      {"paste method object with a value", R"({"paste_method":{"direct":1}})", defaults},
      {"paste method empty object", R"({"paste_method":{}})", defaults},
      {"onboarding array of one", R"({"onboarding":[true]})",
       with([](AppSettings& s) { s.onboarding.used_home_shortcut = true; })},
      {"onboarding array of five", R"({"onboarding":[true,true,true,true,true]})", defaults},
      {"onboarding object with a foreign key",
       R"({"onboarding":{"congrats_dismissed":true,"other":5}})",
       with([](AppSettings& s) { s.onboarding.congrats_dismissed = true; })},
      {"onboarding null", R"({"onboarding":null})", defaults},
      {"onboarding flag not a bool", R"({"onboarding":{"used_home_shortcut":1}})", defaults},
      {"unused mode text kept", R"({"overlay_mode":"sideways"})",
       with([](AppSettings& s) { s.overlay_mode = "sideways"; })},
      {"result panel mode kept", R"({"result_panel_mode":"command_llm"})",
       with([](AppSettings& s) { s.result_panel_mode = "command_llm"; })},
      {"result panel mode normalised", R"({"result_panel_mode":"Off"})", defaults},
      {"result panel mode empty", R"({"result_panel_mode":""})", defaults},
      {"later duplicate wins", R"({"language":"en","language":"fr"})",
       with([](AppSettings& s) { s.language = "fr"; })},
      {"legacy none migrated", R"({"paste_method":"none","auto_insert":true})",
       with([](AppSettings& s) { s.auto_insert = false; })},
      {"legacy None adds auto_insert", R"({"paste_method":"None","api_port":1})",
       with([](AppSettings& s) {
         // The text has no auto_insert key, so the migration adds one with false. paste_method
         // ends up as CtrlV, the default, and api_port is still read. Just none and None are
         // migrated; NONE reaches the strict reader and is refused.
         s.auto_insert = false;
         s.api_port = 1;
       })},
      {"top-level string", R"("settings")", defaults},
      {"top-level null", "null", defaults},
      {"text after the value", R"({"language":"fr"} x)", defaults},
      {"trailing whitespace allowed", "{\"language\":\"fr\"}\r\n\t ",
       with([](AppSettings& s) { s.language = "fr"; })},
      {"byte-order mark", "\xEF\xBB\xBF{\"language\":\"fr\"}", defaults},
      {"empty array", "[]", defaults},
      {"array null at position 1", "[null]", defaults},
      {"array null at position 30",
       R"(["a","b","c","d","e","f","g","h","i","j","k","l",[],"m","n","o",false,1,false,"ctrl_v",true,false,"en",true,5,false,6,{},"x",null])",
       with([](AppSettings& s) {
         // Positions 1 to 12 fill the shortcuts, 13 is the empty word list and 14 onwards the
         // remaining fields. The null at position 30 falls on mic_id, which is optional, so the
         // array is accepted, whereas a null at position 1 meets a plain string. Fields past the
         // end of the array keep their defaults.
         s.record_shortcut = "a";
         s.last_transcript_shortcut = "b";
         s.command_shortcut = "c";
         s.llm_mode_1_shortcut = "d";
         s.llm_mode_2_shortcut = "e";
         s.llm_mode_3_shortcut = "f";
         s.llm_mode_4_shortcut = "g";
         s.llm_transform_1_shortcut = "h";
         s.llm_transform_2_shortcut = "i";
         s.llm_transform_3_shortcut = "j";
         s.llm_transform_4_shortcut = "k";
         s.voice_mode_toggle_shortcut = "l";
         s.record_mode = "m";
         s.overlay_mode = "n";
         s.overlay_position = "o";
         s.api_port = 1;
         s.language = "en";
         s.sound_volume = 5;
         s.output_volume_while_recording = 6;
         s.cancel_shortcut = "x";
       })},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the file under the same app handle, so a loader that held on to an
    // earlier record would fail on a later row.
    put(c.text);
    EXPECT_EQ(load_settings(app), c.expected) << c.rule;
    EXPECT_EQ(on_disk(), c.text) << c.rule << ": a load never rewrites an existing file";
  }
}

TEST_F(SettingsFile, ArrayFormReadsByPositionAndRefusesExtraElements) {
  // Thirteen values: the thirteenth is the legacy word list.
  Json thirteen = Json::array();
  for (int i = 1; i <= 12; ++i) thirteen.push_back(fmt::format("chord{}", i));
  // Adds the inner array as one element, the thirteenth, and does not spread its words over
  // further positions.
  thirteen.push_back(Json::array({"w"}));
  put(thirteen.dump());
  AppSettings s = load_settings(app);
  EXPECT_EQ(s.record_shortcut, "chord1");
  EXPECT_EQ(s.voice_mode_toggle_shortcut, "chord12");
  EXPECT_EQ(s.dictionary, std::vector<std::string>{"w"});
  // Position 14 is absent, so the field falls back to its default.
  EXPECT_EQ(s.record_mode, "push_to_talk");

  // Sixty values give the whole record; a sixty-first is refused.
  Json full = Json::array();
  // Kept in a named variable because the loop below walks it through items().
  Json object = settings_to_json(full_record());
  // Drops the keys and keeps the order, so this works as long as settings_to_json emits the fields
  // in the order in which the array reader expects them.
  for (auto& [key, value] : object.items()) full.push_back(value);
  // Guards the two checks below: with a value too few, the next push_back would still give an
  // array of acceptable length.
  ASSERT_EQ(full.size(), kSettingsFieldCount);
  put(full.dump());
  EXPECT_EQ(load_settings(app), full_record());
  full.push_back(true);
  put(full.dump());
  EXPECT_EQ(load_settings(app), AppSettings::defaults());
}

TEST_F(SettingsFile, LegacyPasteMethodIsMigratedInMemoryOnly) {
  put(R"({"paste_method":"none","auto_insert":true})");
  AppSettings s = load_settings(app);
  EXPECT_EQ(s.paste_method, PasteMethod::CtrlV);
  EXPECT_FALSE(s.auto_insert);
  // The old spelling stays in the file after a load, so the migration has to work again on each
  // later load until something saves the record.
  EXPECT_EQ(on_disk(), R"({"paste_method":"none","auto_insert":true})");

  // The migration works on raw JSON, where the top level need not be an object. A plain string
  // must pass through unchanged, even one that spells the legacy value.
  Json not_object = "none";
  migrate_legacy_paste_method(not_object);
  EXPECT_EQ(not_object, "none");
}

TEST_F(SettingsFile, EmptyFileIsKeptAndYieldsDefaults) {
  put("");
  EXPECT_EQ(load_settings(app), AppSettings::defaults());
  // An empty file counts as existing, so the defaults are returned but not written, unlike on a
  // first start.
  EXPECT_EQ(on_disk(), "");
}

// A file that exists but is not UTF-8 is not replaced by the defaults on load
// (that would destroy the user's settings); the first save moves it aside.
TEST_F(SettingsFile, InvalidUtf8FileIsKeptUntilTheFirstSaveMovesItAside) {
  // The byte 0xff cannot occur in UTF-8, while the text around it is well-formed JSON, so the
  // encoding alone causes the refusal.
  put("{\"language\":\"fr\xff\"}");
  EXPECT_EQ(load_settings(app), AppSettings::defaults());
  EXPECT_EQ(on_disk(), "{\"language\":\"fr\xff\"}");
  EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(SettingsFile, CorruptFileIsMovedAsideBeforeTheFirstSave) {
  // Created before the update so that the warning logged during the save is recorded.
  log::Capture capture;
  // The copy's name ends in the clock's seconds since the epoch, so fixing the clock at 1234 makes
  // the name predictable.
  app.manual_clock()->set_system_time(
      std::chrono::system_clock::time_point(std::chrono::seconds(1234)));
  // 300 does not fit the 8-bit volume, which makes the whole record unreadable although language
  // is valid.
  put(R"({"language":"fr","sound_volume":300})");
  auto updated = update_settings(app, [](AppSettings& s) {
    s.keep_recordings = true;
    return true;
  });
  ASSERT_TRUE(updated.ok());
  ASSERT_EQ(corrupt_copies(), std::vector<std::string>{"settings.json.corrupt-1234"});
  // The copy holds the original bytes, so the user's former values can still be recovered by hand.
  EXPECT_EQ(*fs::read_file(data / "settings.json.corrupt-1234"),
            R"({"language":"fr","sound_volume":300})");
  // Starts from the defaults: language does not carry over, because the update had no readable
  // record to build on.
  AppSettings expected;
  expected.keep_recordings = true;
  EXPECT_EQ(load_settings(app), expected);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "moved it aside"));

  // A readable file is replaced in place, with no further copy.
  ASSERT_TRUE(save_settings(app, AppSettings::defaults()).ok());
  EXPECT_EQ(corrupt_copies().size(), 1u);
}

TEST_F(SettingsFile, SaveCreatesMissingDirectoriesAndLeavesNoTail) {
  // Neither a nor b exists yet, so the save has to create the whole chain down to app_data.
  auto nested = AppHandle::for_test(dir.path() / "a" / "b");
  AppSettings s = full_record();
  ASSERT_TRUE(save_settings(nested, s).ok());
  // The default record is shorter than the full one. Overwriting in place without truncating would
  // leave the end of the longer text behind.
  ASSERT_TRUE(save_settings(nested, AppSettings::defaults()).ok());
  EXPECT_EQ(*fs::read_file(dir.path() / "a" / "b" / "app_data" / "settings.json"),
            golden("default_settings.json"));
}

TEST_F(SettingsFile, FailuresReturnTheUnderlyingText) {
  // The data directory's place is taken by a file: it cannot be created.
  ASSERT_TRUE(fs::write_file_atomic(data, "x").ok());
  auto r = save_settings(app, AppSettings::defaults());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full().rfind("create_dir_all failed: ", 0), 0u) << r.error().full();
  // Loading has no error to return: when the directory cannot be used, the caller still gets a
  // default record.
  EXPECT_EQ(load_settings(app), AppSettings::defaults());

  // Default-constructed paths give the handle no data directory, so saving fails outright while
  // loading still answers the defaults.
  AppPaths none;
  auto unknown = AppHandle::create(none);
  EXPECT_FALSE(save_settings(unknown, AppSettings::defaults()).ok());
  EXPECT_EQ(load_settings(unknown), AppSettings::defaults());
}

TEST_F(SettingsFile, WriteFailureIsReportedWithTheSystemTextAndKeepsTheFile) {
  ASSERT_TRUE(save_settings(app, AppSettings::defaults()).ok());
  // A file-size limit below the record's size makes the write fail, for
  // every user (root included).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write returns an error that save_settings can report.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit alone. The hard limit stays as it was, so the old value can be restored
  // without privileges.
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_settings(app, full_record());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The limit and the handler are restored before the result is asserted, because a failing ASSERT
  // returns at once and would leave both changed for the rest of the process.
  std::signal(SIGXFSZ, previous_handler);
  ASSERT_FALSE(r.ok());
  // 27 is EFBIG on Linux, so both the text and the number are tied to that platform.
  EXPECT_EQ(r.error().full(), "File too large (os error 27)");
  // The previous file is still complete, so a failed save must not have truncated or partly
  // overwritten it.
  EXPECT_EQ(on_disk(), golden("default_settings.json"));
}

TEST_F(SettingsFile, ConcurrentUpdatesDoNotUndoEachOther) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      for (int round = 0; round < 5; ++round) {
        // Loading, changing and saving have to form one step. If two threads both loaded a list of
        // 10 words, each would save 11 and one word would be lost.
        auto r = update_settings(app, [i](AppSettings& s) {
          s.dictionary.push_back(fmt::format("w{}", i));
          return true;
        });
        // A failed ASSERT leaves just this thread's lambda; the other threads carry on and the
        // final count shows the missing words.
        ASSERT_TRUE(r.ok());
      }
    });
  }
  // The threads use the fixture through this, so they must finish before the result is read and
  // the fixture is destroyed.
  for (auto& t : threads) t.join();
  // Eight threads with five rounds each add 40 words. Repeated words are kept by the loader, so
  // the size counts each update.
  EXPECT_EQ(load_settings(app).dictionary.size(), 40u);
}

}  // namespace
}  // namespace quorril::settings
