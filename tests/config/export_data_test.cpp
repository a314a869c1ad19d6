/*
 * Feeds JSON text to the reader of export files and checks which files are accepted, what the
 * parsed record holds and which error a refused file gives. The first tests read whole files
 * through read_export_data; the later ones call the reader of a single category with parsed JSON.
 * Across them the same rules show up: a missing field takes its default, an unknown key is
 * ignored, and a record may also be written as an array of its fields in order. Values must have
 * the right type and fit it, but are not checked for making sense. The last test ties the category
 * defaults to those of the settings record.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/export_data.h"

namespace quorril::config {
namespace {

// A file with only `categories` varying.
std::string with_categories(const std::string& categories) {
  return R"({"version": 1, "app_version": "2.0.3", "exported_at": "2026-01-01T00:00:00Z", "categories": )" +
         categories + "}";
}

// Two kinds of refusal are kept apart. A version that is a valid 32-bit number but above 1 is
// reported with its value, so 4294967295 gives the unsupported version message; 5000000000, 1.0,
// -1 and "1" are not such numbers and give the general format error. One bad value anywhere in a
// known category refuses the whole file.
TEST(ReadExportData, AcceptsOrRefusesWholeFiles) {
  // In array form the position decides the field: [null, {}] for categories means no settings and
  // default shortcuts. There are seven categories, so fewer elements are fine and an eighth is
  // refused. The top level has four required fields, so there three are too few and five too many.
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"empty categories", with_categories("{}"), nullptr},
      {"surrounding white space", " \n" + with_categories("{}") + "\t\r\n", nullptr},
      {"version 0", R"({"version": 0, "app_version": "", "exported_at": "", "categories": {}})",
       nullptr},
      {"unknown top-level key",
       R"({"version": 1, "app_version": "", "exported_at": "", "categories": {}, "x": [1]})",
       nullptr},
      {"top level as four-element array", R"([1, "a", "b", {}])", nullptr},
      {"categories as array",
       R"({"version": 1, "app_version": "", "exported_at": "", "categories": [null, {}]})",
       nullptr},
      {"unknown category skipped", with_categories(R"({"history": [1, 2, 3]})"), nullptr},
      {"version 2", R"({"version": 2, "app_version": "", "exported_at": "", "categories": {}})",
       "Error: Unsupported file version (2). Maximum supported: 1."},
      {"largest version",
       R"({"version": 4294967295, "app_version": "", "exported_at": "", "categories": {}})",
       "Error: Unsupported file version (4294967295). Maximum supported: 1."},
      {"not JSON", "{\"version\": 1,", kInvalidFileFormat},
      {"trailing garbage", with_categories("{}") + " x", kInvalidFileFormat},
      {"byte-order mark", "\xEF\xBB\xBF" + with_categories("{}"), kInvalidFileFormat},
      {"no categories", R"({"version": 1, "app_version": "", "exported_at": ""})",
       kInvalidFileFormat},
      {"null categories", with_categories("null"), kInvalidFileFormat},
      {"no version", R"({"app_version": "", "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"version 1.0", R"({"version": 1.0, "app_version": "", "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"version -1", R"({"version": -1, "app_version": "", "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"version as string",
       R"({"version": "1", "app_version": "", "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"version beyond 32 bits",
       R"({"version": 5000000000, "app_version": "", "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"app_version null",
       R"({"version": 1, "app_version": null, "exported_at": "", "categories": {}})",
       kInvalidFileFormat},
      {"three-element top level", R"([1, "a", "b"])", kInvalidFileFormat},
      {"five-element top level", R"([1, "a", "b", {}, 1])", kInvalidFileFormat},
      {"top level a string", R"("file")", kInvalidFileFormat},
      {"eight categories in array form",
       with_categories("[null,null,null,null,null,null,null,null]"), kInvalidFileFormat},
      {"bad value deep inside",
       with_categories(R"({"llm_connect": {"modes": [{"name": "a", "prompt": "p"}]}})"),
       kInvalidFileFormat},
      {"formatting rules without rules",
       with_categories(R"({"formatting_rules": {"built_in": {}}})"), kInvalidFileFormat},
      {"NONE is no paste method", with_categories(R"({"settings": {"paste_method": "NONE"}})"),
       kInvalidFileFormat},
      {"legacy paste method not migrated in array form",
       R"([1, "a", "b", {"settings": {"paste_method": "none"}}])", kInvalidFileFormat},
      {"legacy paste method not migrated when categories is an array",
       R"({"version": 1, "app_version": "", "exported_at": "", "categories": [{"paste_method": "none"}]})",
       kInvalidFileFormat},
  };
  for (const auto& c : cases) {
    auto r = read_export_data(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().full());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

// The keys stand in a different order from the other samples, with version last, so reading must
// not depend on their order. Of the two language values, "fr" wins because it comes later.
TEST(ReadExportData, ReadsTheTopLevelAndKeepsTheLastOfARepeatedKey) {
  auto r = read_export_data(
      R"({"categories": {"settings": {"language": "en", "language": "fr"}}, "exported_at": "now",
          "app_version": "9", "version": 0})");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->version, 0u);
  EXPECT_EQ(r->app_version, "9");
  EXPECT_EQ(r->exported_at, "now");
  ASSERT_TRUE(r->categories.settings);
  EXPECT_EQ(r->categories.settings->language, "fr");
  EXPECT_FALSE(r->categories.shortcuts);
}

// A category set to null counts as not in the file, which matters to an import: an absent category
// is left alone, while {} would bring in its defaults. The categories key itself may not be null.
TEST(ReadExportData, NullAndMissingCategoriesAreAbsent) {
  auto r = read_export_data(with_categories(R"({"settings": null, "dictionary": null})"));
  ASSERT_TRUE(r);
  const auto& c = r->categories;
  EXPECT_FALSE(c.settings || c.shortcuts || c.voice_mode || c.smartmic || c.formatting_rules ||
               c.llm_connect || c.dictionary);
}

// The old value meant that nothing is pasted. It is turned into CtrlV with auto_insert off, and
// this overrides the true that the file gives for auto_insert. Just these two spellings are
// converted; "NONE" is refused in the table above.
TEST(ReadExportData, LegacyPasteMethodBecomesCtrlVWithoutAutoInsert) {
  for (const char* legacy : {"none", "None"}) {
    auto r = read_export_data(
        with_categories(std::string(R"({"settings": {"auto_insert": true, "paste_method": ")") +
                        legacy + R"("}})"));
    ASSERT_TRUE(r) << legacy;
    EXPECT_EQ(r->categories.settings->paste_method, settings::PasteMethod::CtrlV);
    EXPECT_FALSE(r->categories.settings->auto_insert);
  }
}

TEST(SystemSettingsCategory, DefaultsRangesAndForms) {
  // An empty object is a complete category: each field comes from the defaults.
  auto empty = read_system_settings(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, default_system_settings());
  EXPECT_FALSE(empty->streaming_preview);
  EXPECT_TRUE(empty->auto_insert);
  EXPECT_EQ(empty->api_port, 4800);

  // Values are accepted as long as they fit the field's type: volume 200, a low port number and an
  // unknown record mode go through unchanged. A paste method may also be written as an object with
  // the name as its single key and null as the value.
  auto wide = read_system_settings(Json::parse(
      R"({"sound_volume": 200, "api_port": 80, "record_mode": "anything", "paste_method": {"CtrlShiftV": null},
          "result_panel_duration_secs": 18446744073709551615, "unknown": {}})"));
  ASSERT_TRUE(wide) << wide.error().full();
  EXPECT_EQ(wide->sound_volume, 200);
  EXPECT_EQ(wide->api_port, 80);
  EXPECT_EQ(wide->record_mode, "anything");
  EXPECT_EQ(wide->paste_method, settings::PasteMethod::CtrlShiftV);
  // 18446744073709551615 is the largest unsigned 64-bit number, so it must be read without passing
  // through a signed or floating type.
  EXPECT_EQ(wide->result_panel_duration_secs, UINT64_MAX);

  // The first two positions are record_mode and overlay_mode. The array ends there, so
  // overlay_position and what follows take their defaults.
  auto by_position = read_system_settings(Json::parse(R"(["toggle", "always"])"));
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->record_mode, "toggle");
  EXPECT_EQ(by_position->overlay_mode, "always");
  EXPECT_EQ(by_position->overlay_position, "bottom");

  // Each text breaks one rule: 300 does not fit where 200 did, null and 1 have the wrong type for
  // a string and a flag, 4294967296 is one past the 32-bit range, and 5e0 is a floating number
  // even though its value is whole. The paste method must be a known name, alone or as the only
  // key of an object, so an empty object or two keys are refused.
  for (const char* bad :
       {R"({"sound_volume": 300})", R"({"record_mode": null})", R"({"api_enabled": 1})",
        R"({"streaming_text_width": 4294967296})", R"({"sound_volume": 5e0})",
        R"({"paste_method": "Ctrl_V"})", R"({"paste_method": {}})",
        R"({"paste_method": {"direct": null, "CtrlV": null}})", R"("settings")"}) {
    EXPECT_FALSE(read_system_settings(Json::parse(bad))) << bad;
  }
  Json too_long = Json::array();
  for (int i = 0; i < 24; ++i) too_long.push_back(nullptr);
  EXPECT_FALSE(read_system_settings(too_long));
}

TEST(ShortcutVoiceAndSmartMicCategories, DefaultsAndStrictValues) {
  auto one = read_shortcut_settings(Json::parse(R"({"record_shortcut": "alt+r", "other": 5})"));
  ASSERT_TRUE(one);
  ShortcutSettings expected;
  // The other twelve shortcuts keep their defaults, and the unknown key "other" has no effect even
  // though its value is a number.
  expected.record_shortcut = "alt+r";
  EXPECT_EQ(*one, expected);
  EXPECT_EQ(read_shortcut_settings(Json::parse(R"(["alt+r"])")).value(), expected);
  EXPECT_EQ(read_shortcut_settings(Json::object()).value(), default_shortcut_settings());
  // The category has thirteen shortcuts. The fourteen elements are valid strings, so the length
  // alone causes the refusal.
  Json fourteen = Json::array();
  for (int i = 0; i < 14; ++i) fourteen.push_back("a");
  EXPECT_FALSE(read_shortcut_settings(fourteen));
  EXPECT_FALSE(read_shortcut_settings(Json::parse(R"([null])")));
  EXPECT_FALSE(read_shortcut_settings(Json("ctrl+space")));

  // 0 and 10000 are both taken as they are, since no range is applied to the timeout. The loop
  // below shows that only the form is strict: 1500.0 is refused for its decimal point and "true"
  // because it is a string.
  EXPECT_EQ(
      read_voice_mode_settings(Json::parse(R"({"silence_timeout_ms": 0})"))->silence_timeout_ms,
      0u);
  EXPECT_EQ(
      read_voice_mode_settings(Json::parse(R"({"silence_timeout_ms": 10000})"))->silence_timeout_ms,
      10000u);
  for (const char* bad : {R"({"silence_timeout_ms": 1500.0})", R"({"silence_timeout_ms": -1})",
                          R"({"wake_word_enabled": "true"})"}) {
    EXPECT_FALSE(read_voice_mode_settings(Json::parse(bad))) << bad;
  }

  auto mic = read_smartmic_settings(Json::object());
  ASSERT_TRUE(mic);
  EXPECT_EQ(*mic, SmartMicSettings{});
  EXPECT_EQ(mic->smartmic_port, 4801);
  auto set = read_smartmic_settings(Json::parse(
      R"({"smartmic_port": 80, "smartmic_token_ttl_hours": null, "smartmic_relay_url": ""})"));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->smartmic_port, 80);
  // For the optional fields null means no value, which differs from an empty string: the relay
  // address below is present and empty.
  EXPECT_FALSE(set->smartmic_token_ttl_hours);
  EXPECT_EQ(set->smartmic_relay_url, std::optional<std::string>(""));
  // A port is a 16-bit number, so 65535 is the last that fits and 65536 is refused.
  EXPECT_FALSE(read_smartmic_settings(Json::parse(R"({"smartmic_port": 65536})")));
}

TEST(LlmConnectCategory, ModesProvidersAndCommand) {
  auto empty = read_llm_connect_category(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LLMConnectSettings{});
  EXPECT_EQ(empty->url, "http://127.0.0.1:11434/api");
  EXPECT_TRUE(empty->modes.empty());

  // Three ways of writing a mode. A leaves out provider and wake_word and gets Local and an empty
  // word; B names the provider as an object key; C is an array that stops after the fourth of five
  // fields.
  auto modes = read_llm_connect_category(Json::parse(R"({"modes": [
      {"name": "A", "prompt": "p", "model": "m"},
      {"name": "B", "prompt": "p", "model": "m", "provider": {"remote": null}, "wake_word": "go"},
      ["C", "p", "m", "remote"]]})"));
  ASSERT_TRUE(modes) << modes.error().full();
  ASSERT_EQ(modes->modes.size(), 3u);
  EXPECT_EQ(modes->modes[0], (LLMMode{"A", "p", "m", LLMProvider::Local, ""}));
  EXPECT_EQ(modes->modes[1], (LLMMode{"B", "p", "m", LLMProvider::Remote, "go"}));
  EXPECT_EQ(modes->modes[2], (LLMMode{"C", "p", "m", LLMProvider::Remote, ""}));

  // Name, prompt and model are required in both forms, and a sixth array element is too many.
  // Provider names are lower case, so "Local" is refused. A null is not the same as a missing key
  // here: modes, command and wake_word may be left out but not set to null.
  for (const char* bad : {
           R"({"modes": [{"name": "a", "prompt": "p"}]})",
           R"({"modes": [{"name": "a", "prompt": "p", "model": "m", "provider": "Local"}]})",
           R"({"modes": [{"name": "a", "prompt": "p", "model": "m", "wake_word": null}]})",
           R"({"modes": [["a", "p"]]})",
           R"({"modes": [["a", "p", "m", "local", "", 1]]})",
           R"({"modes": {}})",
           R"({"modes": null})",
           R"({"command": null})",
           R"({"command": {"provider": {"remote": 1}}})",
           R"({"active_mode_index": -1})",
       }) {
    EXPECT_FALSE(read_llm_connect_category(Json::parse(bad))) << bad;
  }
}

TEST(DictionaryCategory, WordListAndWordMap) {
  // The reader keeps repeated and empty words as they are; removing duplicates is left to the
  // merge during an import.
  auto list = read_dictionary_export_map(Json::parse(R"(["Paris", "", "Paris"])"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->words, (std::vector<std::string>{"Paris", "", "Paris"}));
  // In the object form the keys are the words. The lists behind them are dropped, but each must
  // still be an array of strings, as the refused samples below show.
  auto map = read_dictionary_export_map(Json::parse(R"({"Lyon": [], "Nice": ["x"]})"));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->words, (std::vector<std::string>{"Lyon", "Nice"}));
  EXPECT_TRUE(read_dictionary_export_map(Json::array())->words.empty());
  EXPECT_TRUE(read_dictionary_export_map(Json::object())->words.empty());
  for (const char* bad :
       {R"({"Lyon": "x"})", R"({"Lyon": null})", R"(["a", 1])", R"({"Lyon": [1]})", R"("a")"}) {
    EXPECT_FALSE(read_dictionary_export_map(Json::parse(bad))) << bad;
  }
}

// Every category field defaults to the settings record's same-named field,
// except streaming_preview (false in the category, true in settings.json).
TEST(ExportDefaults, CategoriesAgreeWithTheSettingsRecord) {
  const settings::AppSettings a;
  const SystemSettings s;
  const ShortcutSettings k;
  const VoiceModeSettings v;
  const SmartMicSettings m;
// The macro takes the field name once, uses it for both records and adds it to the failure
// message. A new category field needs its own line here to be covered.
#define SAME(category, field) EXPECT_EQ(category.field, a.field) << #field
  SAME(s, record_mode);
  SAME(s, overlay_mode);
  SAME(s, overlay_position);
  SAME(s, api_enabled);
  SAME(s, api_port);
  SAME(s, copy_to_clipboard);
  SAME(s, paste_method);
  SAME(s, auto_insert);
  SAME(s, persist_history);
  SAME(s, language);
  SAME(s, sound_enabled);
  SAME(s, sound_volume);
  SAME(s, lower_output_while_recording);
  SAME(s, output_volume_while_recording);
  SAME(s, log_level);
  SAME(s, show_in_dock);
  SAME(s, overlay_size);
  SAME(s, streaming_text_width);
  SAME(s, streaming_font_size);
  SAME(s, streaming_max_lines);
  SAME(s, result_panel_mode);
  SAME(s, result_panel_duration_secs);
  SAME(k, record_shortcut);
  SAME(k, last_transcript_shortcut);
  SAME(k, command_shortcut);
  SAME(k, llm_mode_1_shortcut);
  SAME(k, llm_mode_2_shortcut);
  SAME(k, llm_mode_3_shortcut);
  SAME(k, llm_mode_4_shortcut);
  SAME(k, llm_transform_1_shortcut);
  SAME(k, llm_transform_2_shortcut);
  SAME(k, llm_transform_3_shortcut);
  SAME(k, llm_transform_4_shortcut);
  SAME(k, voice_mode_toggle_shortcut);
  SAME(k, cancel_shortcut);
  SAME(v, wake_word_enabled);
  SAME(v, wake_word_record);
  SAME(v, wake_word_command);
  SAME(v, wake_word_cancel);
  SAME(v, wake_word_validate);
  SAME(v, wake_word_submit);
  SAME(v, auto_enter_after_wake_word);
  SAME(v, silence_timeout_ms);
  SAME(m, smartmic_enabled);
  SAME(m, smartmic_port);
  SAME(m, smartmic_relay_enabled);
  SAME(m, smartmic_relay_url);
  SAME(m, smartmic_machine_id_enabled);
  SAME(m, smartmic_machine_id);
  SAME(m, smartmic_token_ttl_hours);
  SAME(m, smartmic_bind_address);
#undef SAME
  // The one allowed difference is checked on both sides, so making the two defaults equal fails
  // the test as well.
  EXPECT_FALSE(s.streaming_preview);
  EXPECT_TRUE(a.streaming_preview);
}

}  // namespace
}  // namespace quorril::config
