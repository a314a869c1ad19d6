// Correction of transcripts against the user's dictionary: every word whose
// normalised form (accents folded, then lower-cased) equals an entry's is
// replaced by the entry as the user wrote it; with at most 100 entries, a word
// the model was not sure of may also be replaced by the single closest entry
// within a small edit distance, and two words joined by one space or hyphen
// may be merged into one entry. Everything else is copied through. The
// functions keep no state and are safe to call from several threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/types.h"

namespace quorril::dictionary {

// Entries above this count turn fuzzy matching off.
inline constexpr size_t kFuzzyMaxEntries = 100;
// A word at least this confident is only ever corrected exactly.
inline constexpr float kConfidentWord = 0.45f;

// fold_accents followed by full lower-casing.
std::string normalise(std::string_view text);

ConfidenceMap build_word_confidence_map(std::span<const WordConfidence> words);
void insert_dictionary_key(DictionaryMap& map, std::string key, const std::string& entry);
DictionaryMap build_dictionary_map(const std::vector<std::string>& words);

// Walks a text segment by segment; concatenating every word and separator
// gives back the text byte for byte.
class SegmentIterator {
 public:
  explicit SegmentIterator(std::string_view text) : text_(text) {}
  std::optional<Segment> next();

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
};
std::optional<Segment> next_text_segment(SegmentIterator& it);

// The matching entry, or nothing. A null or empty confidence map lets the
// confidence test pass.
std::optional<std::string> lookup_dictionary_word(std::string_view word, const DictionaryMap& map,
                                                  const ConfidenceMap* confidences, bool fuzzy);
// The single closest entry within `max_distance`; nothing on a tie.
std::optional<std::string> fuzzy_best_match(std::string_view key, const DictionaryMap& map,
                                            size_t max_distance);
// Levenshtein distance over Unicode scalar values.
size_t levenshtein(std::u32string_view a, std::u32string_view b);
// The distance when it is at most `max`, else max + 1 (only a band around the
// diagonal is computed).
size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, size_t max);

std::string apply_dictionary(std::string_view text, const std::vector<std::string>& words,
                             std::span<const WordConfidence> timed_words);

// For any list of records with `text` and `confidence` members (the engine's
// TimedWord).
template <typename Range>
requires requires(const Range& r) {
  {std::begin(r)->text};
  {std::begin(r)->confidence};
}
std::string apply_dictionary(std::string_view text, const std::vector<std::string>& words,
                             const Range& timed_words) {
  std::vector<WordConfidence> view;
  for (const auto& w : timed_words)
    view.push_back({std::string_view(w.text), static_cast<float>(w.confidence)});
  return apply_dictionary(text, words, std::span<const WordConfidence>(view));
}

}  // namespace quorril::dictionary
