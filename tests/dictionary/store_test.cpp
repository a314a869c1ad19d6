/*
 * Exercises the dictionary from import text to published state, working on real files in a
 * temporary directory. An import parses its text, merges the words into the list loaded from the
 * key-value store, saves the result, then publishes it to the shared in-memory state with one
 * event. Plain saves are read back from the store; replace and import are also checked against the
 * state and the recorded events. The store service must be registered on the app handle before a
 * load or save can succeed, and a failed import must leave store, state and events as they were.
 */
#include "dictionary/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/fs.h"
#include "core/kv_store.h"

namespace quorril::dictionary {
namespace {

class DictionaryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = AppHandle::for_test(dir_.path());
    ASSERT_TRUE(fs::create_dir_all(*app_.app_data_dir()));
    service_ = std::make_shared<KvStoreService>(std::chrono::milliseconds(1));
    app_.state().manage(service_);
    state_ = std::make_shared<Dictionary>();
    app_.state().manage(state_);
  }
  std::filesystem::path write(const std::string& name, const std::string& content) {
    auto p = dir_.path() / name;
    EXPECT_TRUE(fs::write_file_atomic(p, content));
    return p;
  }
  std::vector<std::string> stored() { return load_dictionary(app_).value(); }

  // Declared before app_, whose initializer reads dir_.path(); members are destroyed in reverse
  // order, so the directory outlives the handle and the service that use it.
  fs::TempDir dir_;
  AppHandle app_ = AppHandle::for_test(dir_.path());
  std::shared_ptr<KvStoreService> service_;
  std::shared_ptr<Dictionary> state_;
};

using Words = std::vector<std::string>;

// The second zeta is dropped and the first keeps its place, so order of first appearance is part
// of the contract.
TEST_F(DictionaryStore, SaveReplacesTheWholeListInOrderAndTheFileHoldsKeysWithEmptyArrays) {
  ASSERT_TRUE(save_dictionary(app_, {"zeta", "Alpha", "zeta", "beta"}));
  EXPECT_EQ(stored(), (Words{"zeta", "Alpha", "beta"}));
  ASSERT_TRUE(save_dictionary(app_, {"only"}));
  EXPECT_EQ(stored(), (Words{"only"}));
  // The file is read directly below, past the service, so pending writes have to reach the disk
  // first.
  ASSERT_TRUE(service_->flush_all());
  auto file = fs::read_file(*app_.app_data_dir() / "dictionary.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse_json_strict(*file).value(), json::Json::parse(R"({"only": []})"));
}

// Duplicates are compared exactly here: Alpha and alpha both stay, unlike in an import. An empty
// list is valid input and clears both store and state.
TEST_F(DictionaryStore, ReplaceDropsExactDuplicatesUpdatesStateAndEmits) {
  ASSERT_TRUE(replace_dictionary(app_, {"Alpha", "Alpha", "beta", "alpha"}));
  EXPECT_EQ(stored(), (Words{"Alpha", "beta", "alpha"}));
  EXPECT_EQ(get_dictionary_words(*state_), (Words{"Alpha", "beta", "alpha"}));
  EXPECT_EQ(app_.recorded_events()->count("dictionary:updated"), 1u);
  ASSERT_TRUE(replace_dictionary(app_, {}));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(state_->words().empty());
}

// The bare handle has no KvStoreService registered, so load and save must return an error rather
// than an empty list or a silent success.
TEST_F(DictionaryStore, LoadFailsWithoutAStoreService) {
  auto bare = AppHandle::for_test(dir_.path() / "bare");
  EXPECT_FALSE(load_dictionary(bare));
  EXPECT_FALSE(save_dictionary(bare, {"x"}));
}

// The header row goes only when another entry follows it, so a file holding just Words still
// imports that word. An unclosed quote is treated as ordinary text: the line is cut at the comma
// and the quote stays. The byte-order mark is a separate literal because the f of first is a
// hexadecimal digit and would extend the \xBF escape.
TEST(DictionaryImport, ParsesPlainTextAndCsv) {
  struct Case {
    const char* name;
    const char* content;
    bool csv;
    Words expected;
  } cases[] = {
      {"plain keeps commas", "Smith, John\n", false, {"Smith, John"}},
      {"csv takes the first field", "Smith, John\n", true, {"Smith"}},
      {"csv semicolon", "Alpha;beta\n", true, {"Alpha"}},
      {"quoted field with doubled quotes", "\"say \"\"hi\"\"\",second\n", true, {"say \"hi\""}},
      {"unclosed quote is cut like unquoted", "\"open, more\n", true, {"\"open"}},
      {"header dropped", "Words\nKubernetes\n", true, {"Kubernetes"}},
      {"lone header kept", "Words\n", true, {"Words"}},
      {"header only in csv", "Words\nKubernetes\n", false, {"Words", "Kubernetes"}},
      {"byte-order mark skipped, CR trimmed",
       "\xEF\xBB\xBF"
       "first\r\n  second \r\n\n",
       false,
       {"first", "second"}},
      {"no final line feed", "a\nb", false, {"a", "b"}},
      {"Unicode white space trimmed", "\u00a0caf\u00e9\u3000\n", false, {"caf\u00e9"}},
  };
  for (const auto& c : cases) {
    auto got = parse_import_text(c.content, c.csv);
    ASSERT_TRUE(got) << c.name << ": " << got.error().full();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// One bad entry refuses the whole text, and the error names it even with valid lines around it.
// Lines of white space count as no entry, so a text made of them gets the same error as an empty
// one.
TEST(DictionaryImport, RefusesEmptyAndInvalidEntries) {
  const std::string empty = "Dictionary import must contain at least one valid word";
  EXPECT_EQ(parse_import_text("", false).error().full(), empty);
  EXPECT_EQ(parse_import_text("\n  \n\t\n", true).error().full(), empty);
  EXPECT_EQ(parse_import_text("ok\nArea 51\nfine\n", false).error().full(),
            "Invalid word format: Area 51. Words must not contain digits and may contain at most "
            "one space");
  EXPECT_FALSE(parse_import_text("good\nthree word entry\n", false));
}

// The extension is what follows the last dot, in any ASCII case, and a name such as .csv has none.
// The comparison folds A to Z alone, so É and é differ; the import merge below relies on that.
TEST(DictionaryImport, CsvExtensionAndAsciiComparison) {
  EXPECT_TRUE(is_csv_path("/x/words.CSV"));
  EXPECT_TRUE(is_csv_path("a.b.csv"));
  EXPECT_FALSE(is_csv_path("/x/.csv"));
  EXPECT_FALSE(is_csv_path("/x/words.txt"));
  EXPECT_FALSE(is_csv_path("/x/csv"));
  EXPECT_TRUE(ascii_case_insensitive_eq("KUBERNETES", "kubernetes"));
  EXPECT_FALSE(ascii_case_insensitive_eq("École", "école"));
  EXPECT_FALSE(ascii_case_insensitive_eq("ab", "abc"));
}

TEST_F(DictionaryStore, ImportMergesIgnoringAsciiCaseAndPublishesWhatWasStored) {
  ASSERT_TRUE(replace_dictionary(app_, {"Kubernetes", "école"}));
  // Clears the event that replace_dictionary recorded, so the count below covers the import alone.
  app_.recorded_events()->take();
  auto file = write("new.txt", "KUBERNETES\nÉcole\nGitHub\ngithub\n");
  ASSERT_TRUE(import_dictionary_file(app_, file));
  // KUBERNETES matches the stored Kubernetes, whose spelling wins; École is new because É is not
  // ASCII; github repeats GitHub from the same file.
  Words expected = {"Kubernetes", "école", "École", "GitHub"};
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(state_->words(), expected);
  EXPECT_EQ(app_.recorded_events()->count("dictionary:updated"), 1u);
}

TEST_F(DictionaryStore, ConcurrentImportsKeepEveryWordAndTheStateFollowsTheStore) {
  // Each import reads the list, adds to it and saves it; imports running at
  // once must not save over each other's words.
  constexpr int kThreads = 6, kImports = 20;
  std::vector<std::vector<std::filesystem::path>> files(kThreads);
  Words expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kImports; ++i) {
      // Letters keep the 120 words distinct, such as wac for thread 0 and import 2; digits would
      // be refused by the parser.
      std::string word = {'w', static_cast<char>('a' + t), static_cast<char>('a' + i)};
      files[t].push_back(write(word + ".txt", word + "\n"));
      expected.push_back(word);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (const auto& f : files[t]) EXPECT_TRUE(import_dictionary_file(app_, f));
    });
  }
  for (auto& th : threads) th.join();
  Words words = stored();
  // Compared before sorting: the order depends on how the threads interleave, but the state must
  // hold the very list that was stored last.
  EXPECT_EQ(state_->words(), words);
  std::sort(words.begin(), words.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(words, expected);
}

// Covers an invalid entry, a missing file and a lone \xe9 byte that is not UTF-8. The valid word
// fine stands before R2 D2 and still must not be stored.
TEST_F(DictionaryStore, FailedImportChangesNothing) {
  ASSERT_TRUE(replace_dictionary(app_, {"keep"}));
  app_.recorded_events()->take();
  EXPECT_FALSE(import_dictionary_file(app_, write("bad.txt", "fine\nR2 D2\n")));
  EXPECT_FALSE(import_dictionary_file(app_, dir_.path() / "missing.txt"));
  auto bad_utf8 = import_dictionary_file(app_, write("bin.txt", "caf\xe9\n"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().full(), "stream did not contain valid UTF-8");
  EXPECT_EQ(stored(), (Words{"keep"}));
  EXPECT_EQ(state_->words(), (Words{"keep"}));
  EXPECT_EQ(app_.recorded_events()->count("dictionary:updated"), 0u);
}

// Each word ends with a line feed, the last one too, and an empty list gives an empty file.
// Missing parent directories are an error, not created.
TEST_F(DictionaryStore, ExportWritesOneWordPerLine) {
  auto out = dir_.path() / "out.txt";
  ASSERT_TRUE(export_dictionary_file(app_, out));
  EXPECT_EQ(fs::read_file(out).value(), "");
  ASSERT_TRUE(replace_dictionary(app_, {"a", "b"}));
  ASSERT_TRUE(export_dictionary_file(app_, out));
  EXPECT_EQ(fs::read_file(out).value(), "a\nb\n");
  EXPECT_FALSE(export_dictionary_file(app_, dir_.path() / "no" / "such" / "dir.txt"));
}

}  // namespace
}  // namespace quorril::dictionary
