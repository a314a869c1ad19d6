/*
 * Replaces words in a text by the dictionary entries they match, exactly or within a small edit
 * distance. The text is cut into words with their separators, and each word is normalised into a
 * key and looked up; if it has no match, it is tried joined with the next word. Recognition
 * confidences hold back the fuzzy search for words that were heard clearly. Whatever finds no
 * match is written back unchanged, separators included.
 */
#include "dictionary/dictionary.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "dictionary/helpers.h"
#include "dictionary/unicode.h"

namespace quorril::dictionary {
namespace {

constexpr const char* kTarget = "quorril_lib::dictionary::dictionary";

// Edit distances are counted on these code points, so an accented letter is one edit and not one
// for each of its UTF-8 bytes.
std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(static_cast<char32_t>(text::next_char(s, i)));
  return out;
}

// Splits at every non-alphanumeric character; the pieces are what remains.
template <typename Fn>
void for_each_alnum_piece(std::string_view s, Fn&& fn) {
  // `at` is where the current character begins and `i` where the next one does, so a separator of
  // several bytes is dropped whole. "don't" gives "don" and "t", the same cut SegmentIterator
  // makes, which lets the confidence keys match the segment keys.
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    if (!text::is_alphanumeric(text::next_char(s, i))) {
      if (at > start) fn(s.substr(start, at - start));
      start = i;
    }
  }
  if (s.size() > start) fn(s.substr(start));
}

}  // namespace

std::string normalise(std::string_view text) { return text::to_lower(fold_accents(text)); }

ConfidenceMap build_word_confidence_map(std::span<const WordConfidence> words) {
  ConfidenceMap map;
  for (const auto& w : words) {
    for_each_alnum_piece(w.text, [&](std::string_view piece) {
      auto key = normalise(piece);
      auto [it, inserted] = map.emplace(std::move(key), w.confidence);
      // A word heard more than once keeps its highest confidence. NaN compares false with
      // everything, so it is tested apart: a number replaces a stored NaN, but a NaN never
      // replaces a number.
      if (!inserted && !std::isnan(w.confidence) &&
          (std::isnan(it->second) || w.confidence > it->second))
        it->second = w.confidence;
    });
  }
  return map;
}

void insert_dictionary_key(DictionaryMap& map, std::string key, const std::string& entry) {
  // When two entries normalise to the same key, the later one in the list wins.
  map.insert_or_assign(std::move(key), entry);
}

DictionaryMap build_dictionary_map(const std::vector<std::string>& words) {
  DictionaryMap map;
  map.reserve(words.size());
  for (const auto& w : words) insert_dictionary_key(map, normalise(w), w);
  return map;
}

std::optional<Segment> SegmentIterator::next() {
  if (done_) return std::nullopt;
  if (pos_ >= text_.size()) {
    done_ = true;
    // The empty text, or a text ending in a separator: a final empty segment
    // only when nothing was produced yet would be redundant, so stop here.
    return std::nullopt;
  }
  size_t start = pos_, i = pos_;
  while (i < text_.size()) {
    size_t at = i;
    if (!text::is_alphanumeric(text::next_char(text_, i))) {
      pos_ = i;
      // The word is empty when two separators follow each other: "a, b" gives "a" with ",", an
      // empty word with " ", then "b" with no separator. Words and separators joined in order give
      // the text back. Both are views, so the text must outlive the segments.
      return Segment{text_.substr(start, at - start), text_.substr(at, i - at)};
    }
  }
  pos_ = text_.size();
  done_ = true;
  return Segment{text_.substr(start), std::string_view()};
}

std::optional<Segment> next_text_segment(SegmentIterator& it) { return it.next(); }

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  // The row is as long as the shorter text, which keeps the memory small; the distance is the same
  // either way round.
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // One row serves for the whole table: `diag` keeps the upper-left value that the previous step
    // has just overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Gives the exact distance up to `max`, and max + 1 for anything beyond it. `max` must leave room
// for adding 2 without overflow.
size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, size_t max) {
  if (a.size() < b.size()) std::swap(a, b);
  // Each extra character costs at least one edit, so a length gap above the limit settles it.
  if (a.size() - b.size() > max) return max + 1;
  const size_t inf = max + 1;
  thread_local std::vector<size_t> prev, cur;
  prev.assign(b.size() + 1, inf);
  cur.assign(b.size() + 1, inf);
  for (size_t j = 0; j <= std::min(b.size(), max); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // A cell further than `max` from the diagonal already costs more than `max`, so only this band
    // is computed. With max = 2, row 5 covers columns 3 to 7. Cells outside it must read as `inf`,
    // hence the fill of the whole row.
    size_t lo = i > max ? i - max : 0, hi = std::min(b.size(), i + max);
    std::fill(cur.begin(), cur.end(), inf);
    if (lo == 0) cur[0] = i <= max ? i : inf;
    size_t row_min = cur[0];
    for (size_t j = std::max<size_t>(lo, 1); j <= hi; ++j) {
      size_t v = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      v = std::min({v, prev[j] + 1, cur[j - 1] + 1});
      cur[j] = std::min(v, inf);
      row_min = std::min(row_min, cur[j]);
    }
    // The smallest value of a row never falls in later rows, so the result cannot come back within
    // the limit.
    if (row_min > max) return inf;
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], inf);
}

namespace {

struct FuzzyKey {
  std::u32string key;
  // Points into the DictionaryMap, which must stay alive and unchanged while the keys are in use.
  const std::string* entry;
};

std::vector<FuzzyKey> fuzzy_keys(const DictionaryMap& map) {
  std::vector<FuzzyKey> keys;
  keys.reserve(map.size());
  for (const auto& [k, entry] : map) keys.push_back({to_u32(k), &entry});
  return keys;
}

std::optional<std::string> best_match(std::string_view key, const std::vector<FuzzyKey>& keys,
                                      size_t max_distance) {
  auto k = to_u32(key);
  size_t best = SIZE_MAX;
  const std::string* best_entry = nullptr;
  bool tie = false;
  for (const auto& candidate : keys) {
    // Distances beyond the limit all count as limit + 1: they can neither be
    // a usable match nor change whether the best one within it is shared.
    size_t d = bounded_levenshtein(k, candidate.key, max_distance);
    if (d > max_distance) continue;
    if (d < best) {
      best = d;
      best_entry = candidate.entry;
      // A closer candidate cancels a tie among farther ones. Two candidates at the same best
      // distance give no match, since nothing tells which one was meant.
      tie = false;
    } else if (d == best) {
      tie = true;
    }
  }
  if (best_entry == nullptr || tie) return std::nullopt;
  QLOG_DEBUG(kTarget, "dictionary post-correction: {} -> {} (d={})", key, *best_entry, best);
  return *best_entry;
}

}  // namespace

std::optional<std::string> fuzzy_best_match(std::string_view key, const DictionaryMap& map,
                                            size_t max_distance) {
  return best_match(key, fuzzy_keys(map), max_distance);
}

namespace {

// What one correction call shares between its lookups. The result of a
// lookup depends only on the key, so it is remembered for repeated words.
struct Lookup {
  const DictionaryMap& map;
  const ConfidenceMap* confidences;
  bool fuzzy;
  std::vector<FuzzyKey> keys;  // built on the first fuzzy search
  bool keys_built = false;
  std::unordered_map<std::string, std::optional<std::string>> memo;

  const std::vector<FuzzyKey>& fuzzy_keys_once() {
    if (!keys_built) {
      keys = fuzzy_keys(map);
      keys_built = true;
    }
    return keys;
  }

  // Kept apart from `memo` because a joined key is searched with other limits and without the
  // confidence test, so the same key may give another result. The limit is not part of the key:
  // the caller derives it from the key's length.
  std::unordered_map<std::string, std::optional<std::string>> joined_memo;

  std::optional<std::string> fuzzy_search(std::string_view key, size_t max) {
    return best_match(key, fuzzy_keys_once(), max);
  }

  std::optional<std::string> fuzzy_joined(const std::string& key, size_t max) {
    if (auto it = joined_memo.find(key); it != joined_memo.end()) return it->second;
    auto result = fuzzy_search(key, max);
    joined_memo.emplace(key, result);
    return result;
  }

  std::optional<std::string> word(const std::string& key) {
    if (key.empty()) return std::nullopt;
    // An exact match comes first and ignores confidence and length. A failed fuzzy search is
    // remembered too, as an empty result.
    if (auto it = map.find(key); it != map.end()) return it->second;
    if (!fuzzy) return std::nullopt;
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    auto result = fuzzy_word(key);
    memo.emplace(key, result);
    return result;
  }

  std::optional<std::string> fuzzy_word(const std::string& key) {
    size_t len = text::char_count(key);
    // Keys of up to 4 characters need an exact match, as one edit easily turns a short word into
    // another. Lengths 5 to 7 allow 1 edit, 8 and more allow 2.
    if (len <= 4) return std::nullopt;
    if (confidences != nullptr && !confidences->empty()) {
      auto it = confidences->find(key);
      if (it != confidences->end() && it->second >= kConfidentWord) return std::nullopt;
    }
    return fuzzy_search(key, len < 8 ? 1 : 2);
  }
};

}  // namespace

std::optional<std::string> lookup_dictionary_word(std::string_view word, const DictionaryMap& map,
                                                  const ConfidenceMap* confidences, bool fuzzy) {
  Lookup lookup{map, confidences, fuzzy, {}, false, {}, {}};
  return lookup.word(normalise(word));
}

std::string apply_dictionary(std::string_view text, const std::vector<std::string>& words,
                             std::span<const WordConfidence> timed_words) {
  auto confidences = build_word_confidence_map(timed_words);
  if (words.empty()) return std::string(text);
  auto map = build_dictionary_map(words);
  const bool fuzzy = words.size() <= kFuzzyMaxEntries;

  std::vector<Segment> segments;
  SegmentIterator it(text);
  while (auto s = next_text_segment(it)) segments.push_back(*s);

  auto confidence_of = [&](const std::string& key) {
    auto found = confidences.find(key);
    return found == confidences.end() ? 0.0f : found->second;
  };

  Lookup lookup{map, &confidences, fuzzy, {}, false, {}, {}};
  std::vector<std::string> keys;
  keys.reserve(segments.size());
  // keys[i] belongs to segments[i]; the loop below relies on the two staying in step.
  for (const auto& seg : segments) keys.push_back(normalise(seg.word));

  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < segments.size();) {
    const auto& seg = segments[i];
    const auto& key = keys[i];
    if (auto entry = lookup.word(key)) {
      out += *entry;
      out += seg.separator;
      i += 1;
      continue;
    }
    // Joins a word that was split in two: "data base" gives the key "database". Only a single
    // space or hyphen may stand between the halves, so a pair is not joined across a comma.
    if (i + 1 < segments.size() && (seg.separator == " " || seg.separator == "-") &&
        !seg.word.empty() && !segments[i + 1].word.empty()) {
      const auto& second = segments[i + 1];
      const auto& second_key = keys[i + 1];
      std::string joined = key + second_key;
      std::optional<std::string> match;
      if (auto found = map.find(joined); found != map.end()) {
        match = found->second;
      } else if (fuzzy) {
        size_t len = text::char_count(joined);
        // A second word with a match of its own is left for the next round instead of being
        // swallowed by a fuzzy pair.
        if (len >= 8 && !lookup.word(second_key)) {
          bool unsure = confidences.empty() ||
                        std::max(confidence_of(key), confidence_of(second_key)) < kConfidentWord;
          // Both halves must be below the confident level, a word without a confidence counting as
          // 0. Joined lengths 8 to 11 allow 2 edits, 12 and more allow 3.
          if (unsure) match = lookup.fuzzy_joined(joined, len > 11 ? 3 : 2);
        }
      }
      if (match) {
        out += *match;
        // The separator between the halves goes; the one after the second word stays.
        out += second.separator;
        i += 2;
        continue;
      }
    }
    out += seg.word;
    out += seg.separator;
    i += 1;
  }
  return out;
}

}  // namespace quorril::dictionary
