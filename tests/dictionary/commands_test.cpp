/*
 * Runs the dictionary and formatting commands the way a caller does, with JSON arguments and an
 * application handle rooted in a temporary folder. The fixture registers the services the commands
 * look up, so it has to finish before the first call. A change of the dictionary is followed in
 * several places that must agree: the answer of get_dictionary, the shared word list in memory,
 * the onboarding flag in the settings and the number of update events.
 */
#include "commands/dictionary.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/kv_store.h"
#include "dictionary/store.h"
#include "settings/settings.h"

namespace quorril::commands {
namespace {

// The folder is declared before the handle that is built from its path, and so also outlives it.
class TextCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::create_dir_all(*app_.app_data_dir()));
    app_.state().manage(std::make_shared<KvStoreService>(std::chrono::milliseconds(1)));
    // The commands and the test share this one object, so state_->words() shows what a command did
    // without asking another command.
    app_.state().manage(state_);
  }
  Invocation call(Json args) { return Invocation{app_, std::move(args), "main", ""}; }
  // Loads the settings anew on each call, so it sees what a command saved and not a copy held by
  // the test.
  bool onboarded() { return settings::load_settings(app_).onboarding.added_dictionary_word; }

  fs::TempDir dir_;
  AppHandle app_ = AppHandle::for_test(dir_.path());
  std::shared_ptr<dictionary::Dictionary> state_ = std::make_shared<dictionary::Dictionary>();
};

TEST_F(TextCommands, SetDictionaryDeduplicatesStoresAndSetsTheOnboardingFlagOnce) {
  // An empty list is a valid dictionary but no added word: the flag stays off, yet the update
  // event is sent. That is why two events are counted below.
  ASSERT_TRUE(set_dictionary(call({{"dictionary", Json::array()}})));
  EXPECT_FALSE(onboarded());
  // Duplicates are found by exact spelling: the second "Alpha" goes, "alpha" stays, and the order
  // of first appearance is kept.
  ASSERT_TRUE(set_dictionary(call({{"dictionary", {"Alpha", "Alpha", "beta", "alpha", "R2D2"}}})));
  EXPECT_TRUE(onboarded());
  EXPECT_EQ(get_dictionary(call(Json::object())).value(), Json({"Alpha", "beta", "alpha", "R2D2"}));
  EXPECT_EQ(state_->words(), (std::vector<std::string>{"Alpha", "beta", "alpha", "R2D2"}));
  EXPECT_EQ(app_.recorded_events()->count("dictionary:updated"), 2u);

  auto bad = set_dictionary(call({{"dictionary", {1, 2}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full(),
            "invalid args `dictionary` for command: invalid type, expected a string");
  EXPECT_FALSE(set_dictionary(call(Json::object())));
}

TEST_F(TextCommands, AFailedOnboardingSaveChangesNothing) {
  // The application data directory lies under a regular file: settings.json
  // cannot be written, the dictionary store lives in memory only.
  ASSERT_TRUE(fs::write_file_atomic(dir_.path() / "file", "x"));
  // Redirected only now, after SetUp has created the usual folder. A folder cannot be made below a
  // regular file, so every save of the settings fails from here on.
  auto paths = app_.paths();
  paths.app_data_dir = dir_.path() / "file" / "data";
  app_.set_paths(paths);
  // The store and the list in memory are filled directly, because set_dictionary would itself fail
  // on the settings.
  ASSERT_TRUE(dictionary::save_dictionary(app_, {"keep"}));
  state_->set_words({"keep"});
  // This would be the first word added through a command, so the flag has to be saved, and that
  // save fails. Words, list and events must all be as before.
  EXPECT_FALSE(set_dictionary(call({{"dictionary", {"new"}}})));
  EXPECT_EQ(get_dictionary(call(Json::object())).value(), Json({"keep"}));
  EXPECT_EQ(state_->words(), std::vector<std::string>{"keep"});
  EXPECT_EQ(app_.recorded_events()->count("dictionary:updated"), 0u);
}

TEST_F(TextCommands, ExportAndImportThroughTheCommands) {
  ASSERT_TRUE(set_dictionary(call({{"dictionary", {"Kubernetes"}}})));
  auto in = dir_.path() / "words.csv";
  // One row for each rule of the import: the heading "word" is no entry, "kubernetes" is already
  // there but for its case, quotes protect a comma, and a second column is ignored.
  ASSERT_TRUE(fs::write_file_atomic(in, "word\nkubernetes\n\"GitHub, Inc\",x\n"));
  ASSERT_TRUE(import_dictionary(call({{"filePath", in.string()}})));
  auto out = dir_.path() / "out.txt";
  ASSERT_TRUE(export_dictionary(call({{"filePath", out.string()}})));
  EXPECT_EQ(fs::read_file(out).value(), "Kubernetes\nGitHub, Inc\n");
  EXPECT_FALSE(import_dictionary(call({{"filePath", (dir_.path() / "none.txt").string()}})));
  EXPECT_FALSE(export_dictionary(call(Json::object())));
}

TEST_F(TextCommands, FormattingSettingsRoundTripAndValidation) {
  auto defaults = get_formatting_settings(call(Json::object()));
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)["built_in"]["short_text_correction"], 3);
  EXPECT_EQ((*defaults)["built_in"]["text_numbers_language"], "en");
  EXPECT_EQ((*defaults)["rules"], Json::array());

  // Uses the older forms of two fields. The boolean false is read as the number 0, and exact_match
  // comes back as match_mode "exact" with the old key gone.
  Json settings = {{"built_in", {{"short_text_correction", false}}},
                   {"rules",
                    {{{"id", "1"},
                      {"trigger", "btw"},
                      {"replacement", "by the way"},
                      {"enabled", true},
                      {"exact_match", true}}}}};
  ASSERT_TRUE(set_formatting_settings(call({{"settings", settings}})));
  auto back = get_formatting_settings(call(Json::object())).value();
  EXPECT_EQ(back["built_in"]["short_text_correction"], 0);
  EXPECT_EQ(back["rules"][0]["match_mode"], "exact");
  EXPECT_FALSE(back["rules"][0].contains("exact_match"));

  auto refused = set_formatting_settings(call({{"settings", {{"built_in", Json::object()}}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "invalid args `settings` for command: missing field `rules`");

  // A valid pattern answers with null and carries no data; the unclosed group is an error.
  EXPECT_EQ(validate_regex(call({{"pattern", "\\d+"}})).value(), Json(nullptr));
  EXPECT_FALSE(validate_regex(call({{"pattern", "("}})));
}

TEST(TextCommandTable, RegistersEveryCommand) {
  // Looks the names up in the table instead of calling the functions, so a command that compiles
  // but was never registered fails here.
  for (const char* name :
       {"get_dictionary", "set_dictionary", "export_dictionary", "import_dictionary",
        "get_formatting_settings", "set_formatting_settings", "validate_regex"})
    EXPECT_TRUE(CommandTable::instance().find(name)) << name;
}

}  // namespace
}  // namespace quorril::commands
