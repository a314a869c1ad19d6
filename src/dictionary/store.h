// The user's dictionary: the managed `Dictionary` state that the recording
// pipeline reads, and the store file dictionary.json (one key per word, each
// with an empty array) kept through the key-value store service, plus the
// plain-text and CSV import and the export. The store keeps its keys in
// insertion order, so the words read back come in the order they were saved.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::dictionary {

inline constexpr const char* kDictionaryFile = "dictionary.json";

// Managed state: one instance for the life of the process. Thread-safe; the
// lock is held only to copy or replace the list.
class Dictionary {
 public:
  Dictionary() = default;
  explicit Dictionary(std::vector<std::string> words) : words_(std::move(words)) {}
  std::vector<std::string> words() const;
  void set_words(std::vector<std::string> words);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> words_;
};

std::vector<std::string> get_dictionary_words(const Dictionary& state);
void set_dictionary_words(Dictionary& state, std::vector<std::string> words);
// The words of the registered Dictionary state (empty when none is registered).
std::vector<std::string> get_dictionary_words(const AppHandle& app);

// The words of dictionary.json, in stored order; fails when the store cannot
// be opened (no key-value store service, no application data directory).
Result<std::vector<std::string>> load_dictionary(const AppHandle& app);
// Replaces the whole content of dictionary.json with `words` (a word that
// occurs twice becomes one key) in one step; the service writes the file
// 100 ms later.
Result<void> save_dictionary(const AppHandle& app, const std::vector<std::string>& words);

bool ascii_case_insensitive_eq(std::string_view a, std::string_view b);

// Reads the entries of an import file line by line.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next line (without its line feed), or nothing at the end.
  std::optional<std::string_view> next_line();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};
std::optional<std::string> parse_dictionary_line(LineReader& reader, bool csv);

// No ASCII digit and at most one space.
bool is_valid_dictionary_word(std::string_view word);
// True when the file name's extension is "csv", ignoring ASCII case.
bool is_csv_path(const std::filesystem::path& path);
// The entries of an import file's content (byte-order mark skipped, header
// word dropped in CSV mode), checked: fails with the import's messages.
Result<std::vector<std::string>> parse_import_text(std::string_view content, bool csv);

// The command logic, shared with the command handlers.
// Stores `words` (exact duplicates removed, first kept), then updates the
// state and emits "dictionary:updated". The onboarding step is the caller's.
Result<void> replace_dictionary(const AppHandle& app, std::vector<std::string> words);
Result<void> export_dictionary_file(const AppHandle& app, const std::filesystem::path& path);
Result<void> import_dictionary_file(const AppHandle& app, const std::filesystem::path& path);

}  // namespace quorril::dictionary
