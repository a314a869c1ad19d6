/*
 * Covers formatting settings as JSON and in the key-value store. The JSON tests parse literals
 * into settings, including older forms of some fields, and compare error messages in full. The
 * store tests save and load through an app handle with a registered store service, then look at
 * the file itself. A stored record that cannot be read is an error and does not turn into
 * defaults, while an absent record does give the defaults.
 */
#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/kv_store.h"
#include "formatting_rules/store.h"

namespace quorril::formatting {
namespace {

using json::Json;

// The literals are valid JSON, so an error that comes back is from reading the settings record,
// not from parsing.
Result<FormattingSettings> read(const char* text) {
  return deserialize_formatting_settings(Json::parse(text));
}

// The short-text limit was once a boolean: true is read as 3 and false as 0, while a number is
// taken as it stands.
TEST(FormattingSettingsJson, ReadsLegacyFormsAndRefusesBadRecords) {
  auto legacy = read(R"({"built_in": {"short_text_correction": true}, "rules": []})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->built_in.short_text_correction, 3u);
  EXPECT_EQ(read(R"({"built_in": {"short_text_correction": false}, "rules": []})")
                ->built_in.short_text_correction,
            0u);
  EXPECT_EQ(read(R"({"built_in": {"short_text_correction": 5}, "rules": []})")
                ->built_in.short_text_correction,
            5u);

  auto only_trailing = read(R"({"built_in": {"trailing_space": false}, "rules": []})");
  // Comparing the whole struct shows that each option missing from the record kept its default,
  // not just the one that was set.
  BuiltInOptions expected;
  expected.trailing_space = false;
  EXPECT_EQ(only_trailing->built_in, expected);

  // The messages are compared in full, so their wording is part of what callers can rely on. Both
  // sections and a rule's "enabled" are required, whereas fields within built_in may be missing.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"built_in": {"short_text_correction": "3"}, "rules": []})",
       "data did not match any variant of untagged enum LegacyOrNew"},
      {R"({"built_in": {"short_text_correction": -1}, "rules": []})",
       "data did not match any variant of untagged enum LegacyOrNew"},
      {R"({"built_in": {}})", "missing field `rules`"},
      {R"({"rules": []})", "missing field `built_in`"},
      {R"({"built_in": {}, "rules": [{"id": "a", "trigger": "t", "replacement": "r"}]})",
       "missing field `enabled`"},
      {R"({"built_in": {}, "rules": [{"id": "a", "trigger": "t", "replacement": "r", "enabled": true,
          "match_mode": "fuzzy"}]})",
       "unknown variant `fuzzy`, expected one of `smart`, `exact`, `regex`"},
      {R"({"built_in": {"trailing_space": 1}, "rules": []})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& b : bad) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().full(), b.message);
  }
}

// An explicit match_mode wins over the old exact_match flag, so rule 2 is Regex. Without a mode,
// exact_match gives Exact, and a null or missing mode without the flag gives Smart. Unknown
// members are ignored.
TEST(FormattingSettingsJson, MatchModeFromLegacyExactMatchAndNamesRoundTrip) {
  auto s = read(R"({"built_in": {}, "rules": [
      {"id": "1", "trigger": "a", "replacement": "b", "enabled": true, "exact_match": true},
      {"id": "2", "trigger": "a", "replacement": "b", "enabled": true, "exact_match": true, "match_mode": "regex"},
      {"id": "3", "trigger": "a", "replacement": "b", "enabled": false, "match_mode": null, "name": "Label"},
      {"id": "4", "trigger": "a", "replacement": "b", "enabled": true, "unknown": 1}]})");
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(s->rules[0].match_mode, MatchMode::Exact);
  EXPECT_EQ(s->rules[1].match_mode, MatchMode::Regex);
  EXPECT_EQ(s->rules[2].match_mode, MatchMode::Smart);
  EXPECT_EQ(s->rules[2].name, "Label");
  auto out = to_json(*s);
  // Writing uses the current form: match_mode appears, exact_match does not, and a rule without a
  // name has no "name" member.
  EXPECT_EQ(out["rules"][0].dump(),
            R"({"id":"1","trigger":"a","replacement":"b","enabled":true,"match_mode":"exact"})");
  EXPECT_EQ(out["rules"][2]["name"], "Label");
  EXPECT_FALSE(out["rules"][3].contains("name"));
  EXPECT_EQ(
      out["built_in"].dump(),
      R"({"short_text_correction":3,"space_before_punctuation":false,"trailing_space":true,)"
      R"("convert_text_numbers":false,"text_numbers_language":"en","text_numbers_threshold":0.0})");
  // Reading back what was written must give equal settings; a field missing from either direction
  // would show up here.
  EXPECT_EQ(deserialize_formatting_settings(out).value(), *s);
}

class FormattingStore : public ::testing::Test {
 protected:
  // The data directory and the store service must both be in place before a test loads or saves,
  // since the settings functions reach the store through the app handle.
  void SetUp() override {
    ASSERT_TRUE(fs::create_dir_all(*app_.app_data_dir()));
    app_.state().manage(service_);
  }
  // Declared before app_, whose initialiser uses its path; members are also destroyed in reverse,
  // so the directory outlives the handle.
  fs::TempDir dir_;
  AppHandle app_ = AppHandle::for_test(dir_.path());
  // Kept as a member so that a test can flush, or plant a record in, the same service that the app
  // handle uses.
  std::shared_ptr<KvStoreService> service_ =
      std::make_shared<KvStoreService>(std::chrono::milliseconds(1));
};

TEST_F(FormattingStore, DefaultsWhenNothingIsStoredAndRoundTrip) {
  auto loaded = load_formatting_settings(app_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, FormattingSettings{});
  FormattingSettings s;
  s.built_in.convert_text_numbers = true;
  s.rules.push_back({"id", "btw", "by the way", true, MatchMode::Smart, "Label"});
  ASSERT_TRUE(save_formatting_settings(app_, s));
  EXPECT_EQ(load_formatting_settings(app_).value(), s);
  // The load above may be answered from memory. The flush makes sure the file holds the record
  // before it is read directly.
  ASSERT_TRUE(service_->flush_all());
  auto file = json::parse_json_strict(
      fs::read_file(*app_.app_data_dir() / "formatting_rules.json").value());
  EXPECT_EQ(file.value()["settings"], to_json(s));
}

TEST_F(FormattingStore, AStoredRecordThatCannotBeReadFailsEveryLoad) {
  auto store = service_->store(*app_.app_data_dir() / "formatting_rules.json");
  // Puts valid JSON without "rules" under the key that the settings use, so the failure comes from
  // reading the record.
  store->set("settings", Json::parse(R"({"built_in": {}})"));
  auto loaded = load_formatting_settings(app_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().full(), "Failed to parse formatting settings: missing field `rules`");
  // No store service was registered with this new handle, and the load reports an error instead of
  // giving defaults.
  EXPECT_FALSE(load_formatting_settings(AppHandle::for_test(dir_.path() / "none")));
}

}  // namespace
}  // namespace quorril::formatting
