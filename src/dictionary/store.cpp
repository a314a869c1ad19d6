/*
 * Keeps the word list in two places, the store file and the in-memory state, and moves lists in
 * and out of text files. Replacing and importing follow the same path: take the write lock, save
 * to the store, and only then update the state and announce the change, so a reported save failure
 * leaves the state as it was. An import first turns the file into checked entries, through the
 * line reader and the field parser, before it touches the store.
 */
#include "dictionary/store.h"

#include <unordered_set>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "dictionary/unicode.h"

namespace quorril::dictionary {
namespace {

constexpr const char* kTarget = "quorril_lib::dictionary::store";

Result<std::shared_ptr<KvStore>> open_store(const AppHandle& app) {
  auto service = app.state().get<KvStoreService>();
  if (!service)
    return Error(
        "Failed to open store dictionary.json: the key-value store service is not running");
  auto dir = app.app_data_dir();
  if (!dir) return Error("Failed to open store dictionary.json", dir.error());
  return service->store(*dir / kDictionaryFile);
}

// Serialises the load-modify-save sequences of the dictionary commands on a
// context's store: a state object of the context, as the key-value store
// service that keeps the dictionary's one in-memory copy is.
struct DictionaryWrites {
  // Held from before the load until after the publish. Without it two imports could start from the
  // same stored list, and the later save would drop the words the earlier one added.
  std::mutex mu;
};

// Each half is skipped when its service is absent. The state is set before the event goes out, so
// a listener that reads the words back gets the new list; a failed emit is ignored.
void publish(const AppHandle& app, std::vector<std::string> words) {
  if (auto state = app.state().get<Dictionary>()) set_dictionary_words(*state, std::move(words));
  if (auto events = app.events()) (void)events->emit_all("dictionary:updated", nullptr);
}

// What the store holds after saving `words`: the first occurrence of each.
std::vector<std::string> unique_in_order(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // The views point into `words`, which does not change here. Views into `out` would dangle once
  // it grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  for (const auto& w : words)
    if (seen.insert(w).second) out.push_back(w);
  return out;
}

}  // namespace

std::vector<std::string> Dictionary::words() const {
  std::lock_guard lock(mu_);
  return words_;
}

void Dictionary::set_words(std::vector<std::string> words) {
  std::lock_guard lock(mu_);
  words_ = std::move(words);
}

std::vector<std::string> get_dictionary_words(const Dictionary& state) { return state.words(); }
void set_dictionary_words(Dictionary& state, std::vector<std::string> words) {
  state.set_words(std::move(words));
}

std::vector<std::string> get_dictionary_words(const AppHandle& app) {
  auto state = app.state().get<Dictionary>();
  return state ? state->words() : std::vector<std::string>{};
}

Result<std::vector<std::string>> load_dictionary(const AppHandle& app) {
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  return (*store)->keys();
}

// Takes no lock itself: the replace and import commands call it with the write lock held.
Result<void> save_dictionary(const AppHandle& app, const std::vector<std::string>& words) {
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  auto object = json::Json::object();
  for (const auto& w : words)
    if (!object.contains(w)) object[w] = json::Json::array();
  (*store)->replace_all(object);
  return ok();
}

bool ascii_case_insensitive_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; bytes from 0x80 up must match exactly, so "É" and "é" count as
    // different.
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a". A carriage return before the line
// feed stays in the line and is left for the caller to trim.
std::optional<std::string_view> LineReader::next_line() {
  if (done_) return std::nullopt;
  auto nl = text_.find('\n', pos_);
  if (nl == std::string_view::npos) {
    done_ = true;
    if (pos_ >= text_.size()) return std::nullopt;  // nothing after the last line feed
    return text_.substr(pos_);
  }
  auto line = text_.substr(pos_, nl - pos_);
  pos_ = nl + 1;
  return line;
}

namespace {

// Returns a view into `line` or, for a quoted field, into `storage`, so both must outlive the
// result. A doubled quote stands for one: "a ""b""";x gives a "b". The line is already cut at its
// line feed, so a quoted field cannot span lines.
std::string_view csv_first_field(std::string_view line, std::string& storage) {
  if (!line.empty() && line.front() == '"') {
    storage.clear();
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          storage.push_back('"');
          ++i;
          continue;
        }
        return storage;  // closed: whatever follows is ignored
      }
      storage.push_back(line[i]);
    }
    // Never closed: read as an unquoted field, opening quote included.
  }
  auto cut = line.find_first_of(",;");
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

}  // namespace

std::optional<std::string> parse_dictionary_line(LineReader& reader, bool csv) {
  std::string storage;
  while (auto raw = reader.next_line()) {
    auto line = text::trim(*raw);
    std::string_view field = csv ? csv_first_field(line, storage) : line;
    field = text::trim(field);
    // Blank lines and empty first fields are skipped here, so an empty result means the end of the
    // text.
    if (field.empty()) continue;
    return std::string(field);
  }
  return std::nullopt;
}

// "New York" passes and "New York City" fails on its second space.
bool is_valid_dictionary_word(std::string_view word) {
  size_t spaces = 0;
  for (char c : word) {
    if (c >= '0' && c <= '9') return false;
    if (c == ' ' && ++spaces > 1) return false;
  }
  return true;
}

bool is_csv_path(const std::filesystem::path& path) {
  auto name = path.filename().string();
  if (name == "..") return false;
  auto dot = name.rfind('.');
  // A name whose only dot comes first, such as ".csv", has no extension; "list.CSV" has one and
  // matches.
  if (dot == std::string::npos || dot == 0) return false;
  return ascii_case_insensitive_eq(std::string_view(name).substr(dot + 1), "csv");
}

Result<std::vector<std::string>> parse_import_text(std::string_view content, bool csv) {
  // Left in place, the mark would become part of the first entry and keep a header word from being
  // recognised.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string> entries;
  LineReader reader(content);
  while (auto entry = parse_dictionary_line(reader, csv)) entries.push_back(std::move(*entry));
  static const char* const kHeaders[] = {"mot", "mots", "word", "words", "term", "terms", "termes"};
  // The header is dropped only when other entries follow, so a file holding just "word" imports
  // that word.
  if (csv && entries.size() > 1) {
    for (const char* h : kHeaders) {
      if (ascii_case_insensitive_eq(entries.front(), h)) {
        entries.erase(entries.begin());
        break;
      }
    }
  }
  if (entries.empty()) return Error("Dictionary import must contain at least one valid word");
  // One bad entry rejects the whole import.
  for (const auto& e : entries) {
    if (!is_valid_dictionary_word(e))
      return Error(
          fmt::format("Invalid word format: {}. Words must not contain digits and may contain at "
                      "most one space",
                      e));
  }
  return entries;
}

Result<void> replace_dictionary(const AppHandle& app, std::vector<std::string> words) {
  auto writes = app.state().obtain<DictionaryWrites>();
  std::lock_guard lock(writes->mu);
  auto unique = unique_in_order(words);
  if (auto saved = save_dictionary(app, unique); !saved) return saved;
  publish(app, std::move(unique));
  return ok();
}

// Reads the stored list, not the in-memory state, and writes one word per line, the layout the
// plain-text import reads.
Result<void> export_dictionary_file(const AppHandle& app, const std::filesystem::path& path) {
  QLOG_DEBUG(kTarget, "Exporting dictionary to file: {}", path.string());
  auto words = load_dictionary(app);
  if (!words) return std::move(words).error();
  std::string content;
  for (const auto& w : *words) {
    content += w;
    content += '\n';
  }
  return fs::write_file_atomic(path, content);
}

Result<void> import_dictionary_file(const AppHandle& app, const std::filesystem::path& path) {
  auto content = fs::read_file(path);
  if (!content) return std::move(content).error();
  if (!json::is_valid_utf8(*content)) return Error("stream did not contain valid UTF-8");
  QLOG_DEBUG(kTarget, "New dictionary: {} from file: {}", *content, path.string());
  auto entries = parse_import_text(*content, is_csv_path(path));
  if (!entries) return std::move(entries).error();

  // Locked only now, so reading and parsing the file do not hold up other writers.
  auto writes = app.state().obtain<DictionaryWrites>();
  std::lock_guard lock(writes->mu);
  auto current = load_dictionary(app);
  if (!current) return std::move(current).error();
  auto merged = std::move(*current);
  for (auto& e : *entries) {
    bool present = false;
    // Compares with the stored words and with entries already added from this file. The first
    // spelling wins: a stored "Foo" stays when the file has "foo".
    for (const auto& w : merged) {
      if (ascii_case_insensitive_eq(w, e)) {
        present = true;
        break;
      }
    }
    if (!present) merged.push_back(std::move(e));
  }
  if (auto saved = save_dictionary(app, merged); !saved) return saved;
  // The state takes exactly what was stored; nothing after the save can fail.
  publish(app, unique_in_order(merged));
  return ok();
}

}  // namespace quorril::dictionary
