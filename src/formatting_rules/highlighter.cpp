/*
 * Formats a text and finds the words in the result to mark. The rules run first on a copy, and a
 * callback collects the replacement words of those that changed it. The finished text is then
 * walked once, and each word is looked up in that set and in the dictionary. Both sets hold
 * lower-case words, so the comparison ignores case.
 */
#include "formatting_rules/highlighter.h"

#include <unordered_set>

#include "core/json_io.h"
#include "dictionary/unicode.h"
#include "formatting_rules/formatter.h"

namespace quorril::formatting {
namespace {

// Besides the ASCII marks this takes the right single and double quotation marks, U+2019 and
// U+201D.
bool is_trailing_punctuation(int32_t c) {
  switch (c) {
    case '!':
    case '"':
    case '\'':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
    case 0x2019:
    case 0x201D:
      return true;
    default:
      return false;
  }
}

// The word without its trailing punctuation characters.
std::string_view strip_trailing(std::string_view word) {
  while (!word.empty()) {
    // Steps back over UTF-8 continuation bytes to the start of the last character.
    size_t start = word.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    int32_t c = text::next_char(word, i);
    // If decoding does not end exactly at the end of the word, the bytes are malformed and the
    // word is kept as it is. Otherwise the marks go one by one: "Berlin?!" becomes "Berlin!"
    // without its last mark only in the sense that each pass cuts one, ending at "Berlin".
    if (i != word.size() || !is_trailing_punctuation(c)) break;
    word = word.substr(0, start);
  }
  return word;
}

// A template because the two JSON types share no base here; both offer array(), object() and
// push_back.
template <typename Obj>
void write_spans(Obj& object, const std::vector<HighlightSpan>& spans) {
  auto arr = Obj::array();
  for (const auto& s : spans) {
    Obj item = Obj::object();
    item["start"] = s.start;
    item["end"] = s.end;
    arr.push_back(std::move(item));
  }
  object["highlights"] = std::move(arr);
}

}  // namespace

HighlightResult compute_highlights(std::string_view text, const FormattingSettings& settings,
                                   const std::vector<std::string>& dictionary_words) {
  std::unordered_set<std::string> dictionary;
  for (const auto& w : dictionary_words) dictionary.insert(text::to_lower(w));

  // The words of the replacements of the rules that changed the text.
  std::unordered_set<std::string> replaced;
  // Splits the replacement at white space, so a rule that inserts several words lets each of them
  // be marked separately.
  auto note_replacement = [&](const FormattingRule& rule) {
    std::string_view r = rule.replacement;
    size_t i = 0, start = std::string_view::npos;
    auto add = [&](size_t end) { replaced.insert(text::to_lower(r.substr(start, end - start))); };
    while (i < r.size()) {
      size_t at = i;
      bool ws = text::is_white_space(text::next_char(r, i));
      if (ws && start != std::string_view::npos) {
        add(at);
        start = std::string_view::npos;
      } else if (!ws && start == std::string_view::npos) {
        start = at;
      }
    }
    if (start != std::string_view::npos) add(r.size());
  };
  std::string running(text);
  apply_rules_in_place(running, settings, note_replacement);

  HighlightResult result;
  const bool is_short = is_short_text(text, settings.built_in.short_text_correction);
  if (is_short) {
    // A short text is tidied before its rules, so they run again on that.
    result.text = apply_formatting_rules(text, settings);
  } else {
    finish_formatting(running, settings.built_in, false);
    result.text = std::move(running);
  }
  const std::string_view formatted = result.text;
  uint64_t chars = 0, word_chars = 0;
  size_t i = 0, start = std::string_view::npos;
  auto finish = [&](size_t end) {
    auto word = formatted.substr(start, end - start);
    // The dictionary is asked without trailing punctuation, the replacement words with it: a
    // replacement "Dr." is stored as "dr." and matches only with its period.
    bool marked = (!dictionary.empty() && dictionary.count(text::to_lower(strip_trailing(word)))) ||
                  replaced.count(text::to_lower(word));
    // Runs before the white space after the word is counted, so chars is the exclusive end. In "Hi
    // Bob" the second word ends with chars 6 and word_chars 3, which gives the span 3 to 6.
    if (marked) result.spans.push_back({chars - word_chars, chars});
  };
  while (i < formatted.size()) {
    size_t at = i;
    bool ws = text::is_white_space(text::next_char(formatted, i));
    if (ws && start != std::string_view::npos) {
      finish(at);
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
      word_chars = 0;
    }
    if (!ws) ++word_chars;
    ++chars;
  }
  if (start != std::string_view::npos) finish(formatted.size());
  return result;
}

void serialize_highlights(json::Json& object, const std::vector<HighlightSpan>& spans) {
  write_spans(object, spans);
}
void serialize_highlights(nlohmann::json& object, const std::vector<HighlightSpan>& spans) {
  write_spans(object, spans);
}

}  // namespace quorril::formatting
