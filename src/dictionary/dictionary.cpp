#include "dictionary/dictionary.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "dictionary/helpers.h"
#include "dictionary/unicode.h"

namespace quorril::dictionary {
namespace {

constexpr const char* kTarget = "quorril_lib::dictionary::dictionary";

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(static_cast<char32_t>(text::next_char(s, i)));
  return out;
}

// Splits at every non-alphanumeric character; the pieces are what remains.
template <typename Fn>
void for_each_alnum_piece(std::string_view s, Fn&& fn) {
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
      if (!inserted && !std::isnan(w.confidence) && (std::isnan(it->second) || w.confidence > it->second))
        it->second = w.confidence;
    });
  }
  return map;
}

void insert_dictionary_key(DictionaryMap& map, std::string key, const std::string& entry) {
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
      return Segment{text_.substr(start, at - start), text_.substr(at, i - at)};
    }
  }
  pos_ = text_.size();
  done_ = true;
  return Segment{text_.substr(start), std::string_view()};
}

std::optional<Segment> next_text_segment(SegmentIterator& it) { return it.next(); }

size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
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

std::optional<std::string> fuzzy_best_match(std::string_view key, const DictionaryMap& map,
                                            size_t max_distance) {
  auto k = to_u32(key);
  size_t best = SIZE_MAX;
  const std::string* best_entry = nullptr;
  bool tie = false;
  for (const auto& [candidate, entry] : map) {
    auto c = to_u32(candidate);
    // A length difference beyond the limit cannot give a usable match, and
    // skipping it changes neither the best distance within the limit nor
    // whether that best distance is shared.
    size_t diff = c.size() > k.size() ? c.size() - k.size() : k.size() - c.size();
    if (diff > max_distance) continue;
    size_t d = levenshtein(k, c);
    if (d < best) {
      best = d;
      best_entry = &entry;
      tie = false;
    } else if (d == best) {
      tie = true;
    }
  }
  if (best_entry == nullptr || best > max_distance || tie) return std::nullopt;
  QLOG_DEBUG(kTarget, "dictionary post-correction: {} -> {} (d={})", key, *best_entry, best);
  return *best_entry;
}

namespace {

std::optional<std::string> lookup_key(const std::string& key, const DictionaryMap& map,
                                      const ConfidenceMap* confidences, bool fuzzy) {
  if (key.empty()) return std::nullopt;
  if (auto it = map.find(key); it != map.end()) return it->second;
  if (!fuzzy) return std::nullopt;
  size_t len = text::char_count(key);
  if (len <= 4) return std::nullopt;
  if (confidences != nullptr && !confidences->empty()) {
    auto it = confidences->find(key);
    if (it != confidences->end() && it->second >= kConfidentWord) return std::nullopt;
  }
  return fuzzy_best_match(key, map, len < 8 ? 1 : 2);
}

}  // namespace

std::optional<std::string> lookup_dictionary_word(std::string_view word, const DictionaryMap& map,
                                                  const ConfidenceMap* confidences, bool fuzzy) {
  return lookup_key(normalise(word), map, confidences, fuzzy);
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

  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < segments.size();) {
    const auto& seg = segments[i];
    auto key = normalise(seg.word);
    if (auto entry = lookup_key(key, map, &confidences, fuzzy)) {
      out += *entry;
      out += seg.separator;
      i += 1;
      continue;
    }
    if (i + 1 < segments.size() && (seg.separator == " " || seg.separator == "-") && !seg.word.empty() &&
        !segments[i + 1].word.empty()) {
      const auto& second = segments[i + 1];
      auto second_key = normalise(second.word);
      std::string joined = key + second_key;
      std::optional<std::string> match;
      if (auto found = map.find(joined); found != map.end()) {
        match = found->second;
      } else if (fuzzy) {
        size_t len = text::char_count(joined);
        if (len >= 8 && !lookup_key(second_key, map, &confidences, true)) {
          bool unsure = confidences.empty() ||
                        std::max(confidence_of(key), confidence_of(second_key)) < kConfidentWord;
          if (unsure) match = fuzzy_best_match(joined, map, len > 11 ? 3 : 2);
        }
      }
      if (match) {
        out += *match;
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
