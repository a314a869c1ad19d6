/*
 * Rewrites a transcript by passing one string through a fixed chain: the short-text decision and
 * tidying, the rules in list order, then the finishing steps. Each rule works on the result of the
 * one before it, so their order matters. The in-place functions do the work, and the
 * string-returning ones copy their input and call them. Alongside the text runs a flag saying
 * whether it is known to be valid UTF-8, which spares the regular-expression rules a repeated
 * check.
 */
#include "formatting_rules/formatter.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/json_io.h"
#include "dictionary/unicode.h"
#include "formatting_rules/numbers/numbers.h"
#include "formatting_rules/regex.h"

namespace quorril::formatting {
namespace {

// The group "pre" captures an optional lead-in, either a comma or period with one white space
// character or the white space alone, so that the replacement can put it back.
constexpr const char* kSmartPrefix = "(?i)(?P<pre>(?:[,\\.]\\s|\\s)?)";
// One comma or period after the trigger is part of the match and is not captured, so it disappears
// with the trigger.
constexpr const char* kSmartSuffix = "[,\\.]?";

// Calls fn with a view into s for each run of non-white-space characters. Decoding whole
// characters lets multi-byte white space split words too. A word that reaches the end of s has no
// white space to close it, so it is reported after the loop.
template <typename Fn>
void for_each_word(std::string_view s, Fn&& fn) {
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    bool ws = text::is_white_space(text::next_char(s, i));
    if (ws && start != std::string_view::npos) {
      fn(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

// Goes through a string because one character can lower to several: U+0130 becomes "i" plus a
// combining dot. The root locale keeps the result independent of the system language, where
// Turkish would turn "I" into a dotless i.
std::string lower_char(int32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Every occurrence of `trigger` replaced, left to right. A replacement no
// longer than the trigger is written over the text itself; a longer one is
// built once beside it.
bool replace_exact(std::string& text, std::string_view trigger, std::string_view replacement) {
  // An empty trigger would match everywhere without moving the search forward, so the loops below
  // would not end.
  if (trigger.empty()) return false;
  // One skip table per rule and pass: a trigger's first character is often
  // common in the text, which makes a plain find compare at most places.
  const std::boyer_moore_horspool_searcher searcher(trigger.begin(), trigger.end());
  auto find = [&](size_t from) -> size_t {
    auto at = std::search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), searcher);
    return at == text.cend() ? std::string::npos : static_cast<size_t>(at - text.cbegin());
  };
  size_t hit = find(0);
  if (hit == std::string::npos) return false;
  if (replacement == trigger) return false;  // every occurrence gives back what it matched
  if (replacement.size() <= trigger.size()) {
    // The write position never passes the read position, so the search
    // only sees text not yet written over.
    char* d = text.data();
    // With "--" replaced by "-" in "a--b--c", the first hit at 1 leaves write at 2 and read at 3.
    // The second hit at 4 moves "b" to 2 and leaves write at 4 and read at 6. The tail "c" then
    // moves to 4 and the text is cut to 5 bytes, "a-b-c".
    size_t write = hit, read = hit;
    while (hit != std::string::npos) {
      // The two ranges may overlap once the gap is shorter than the kept text, which memmove
      // allows and memcpy does not.
      std::memmove(d + write, d + read, hit - read);
      write += hit - read;
      if (!replacement.empty()) std::memcpy(d + write, replacement.data(), replacement.size());
      write += replacement.size();
      read = hit + trigger.size();
      hit = find(read);
    }
    std::memmove(d + write, d + read, text.size() - read);
    text.resize(write + (text.size() - read));
    return true;
  }
  std::string out;
  // Leaves room for four replacements; with more the string grows as usual.
  out.reserve(text.size() + (replacement.size() - trigger.size()) * 4);
  size_t pos = 0;
  while (hit != std::string::npos) {
    out.append(text, pos, hit - pos);
    out.append(replacement);
    pos = hit + trigger.size();
    hit = find(pos);
  }
  out.append(text, pos);
  text = std::move(out);
  return true;
}

// A pattern that does not compile leaves the text as it is and counts as no change.
bool run_regex(std::string& text, const std::string& pattern, std::string_view tmpl, bool valid) {
  auto re = Regex::compile(pattern);
  if (!re) return false;
  return re->replace_in_place(text, tmpl, valid);
}

}  // namespace

size_t count_words(std::string_view text) {
  size_t n = 0;
  for_each_word(text, [&](std::string_view) { ++n; });
  return n;
}

bool is_short_text(std::string_view text, uint64_t limit) {
  if (limit == 0) return false;
  size_t n = count_words(text);
  return n >= 1 && n <= limit;
}

// Drops at most one closing mark, joins the words with single spaces and lowers a capital only
// when a lower-case letter follows it. "Hello NASA." becomes "hello NASA", and a one-letter word
// such as "I" keeps its case.
std::string short_text_correction(std::string_view text) {
  if (!text.empty()) {
    char last = text.back();
    if (last == '.' || last == ',' || last == '?' || last == '!') text.remove_suffix(1);
  }
  std::string out;
  for_each_word(text, [&](std::string_view word) {
    if (!out.empty()) out.push_back(' ');
    size_t i = 0;
    int32_t first = text::next_char(word, i);
    size_t second_at = i;
    if (second_at < word.size()) {
      size_t j = second_at;
      int32_t second = text::next_char(word, j);
      if (text::is_uppercase(first) && text::is_lowercase(second)) {
        out += lower_char(first);
        out.append(word.substr(second_at));
        return;
      }
    }
    out.append(word);
  });
  return out;
}

namespace {

// "?" and "!" are single bytes that no other character's encoding holds
// (invalid bytes included), and so are the white space characters checked
// before them: the bytes tell where a space goes.
bool needs_space_at(std::string_view text, size_t at) {
  char c = text[at];
  // A mark at the very start gets no space, and this test also keeps at - 1 from wrapping around.
  if ((c != '?' && c != '!') || at == 0) return false;
  char prev = text[at - 1];
  return prev != ' ' && prev != '\t' && prev != '\n';
}

void add_space_before_marks(std::string& text) {
  // Looks for the first place that needs a space, so a text without one is left alone and nothing
  // is allocated.
  size_t first = 0;
  while (first < text.size() && !needs_space_at(text, first)) ++first;
  if (first == text.size()) return;
  std::string out;
  out.reserve(text.size() + 8);
  out.append(text, 0, first);
  for (size_t at = first; at < text.size(); ++at) {
    // Looks at the original text, not at out, so in "Quoi?!" the "!" still sees "?" before it and
    // the result is "Quoi ? !".
    if (needs_space_at(text, at)) out.push_back(' ');
    out.push_back(text[at]);
  }
  text.swap(out);
}

}  // namespace

std::string space_before_marks(std::string_view text) {
  std::string out(text);
  add_space_before_marks(out);
  return out;
}

bool apply_custom_rule_in_place(std::string& text, std::string_view trigger,
                                std::string_view replacement, MatchMode mode, bool text_is_valid) {
  switch (mode) {
    case MatchMode::Exact:
      return replace_exact(text, trigger, replacement);
    case MatchMode::Regex:
      return run_regex(text, std::string(trigger), replacement, text_is_valid);
    case MatchMode::Smart: {
      // The trigger is escaped, so its characters match literally. With trigger "foo" and
      // replacement "bar", "a, foo, b" matches ", foo," and becomes "a, bar b".
      std::string pattern = kSmartPrefix + regex_escape(trigger) + kSmartSuffix;
      std::string tmpl;
      // An empty replacement leaves the template empty as well, so the lead-in goes with the
      // trigger: "a, foo, b" becomes "a b".
      if (!replacement.empty()) {
        tmpl = "${pre}";
        for (char c : replacement) {
          // A "$" is doubled to stay literal in the template: "$5" becomes "${pre}$$5".
          if (c == '$') tmpl.push_back('$');
          tmpl.push_back(c);
        }
      }
      return run_regex(text, pattern, tmpl, text_is_valid);
    }
  }
  return false;
}

bool rule_keeps_valid_text(std::string_view trigger, std::string_view replacement) {
  return json::is_valid_utf8(replacement) && json::is_valid_utf8(trigger);
}

std::string apply_custom_rule(std::string_view text, std::string_view trigger,
                              std::string_view replacement, MatchMode mode) {
  std::string out(text);
  apply_custom_rule_in_place(out, trigger, replacement, mode, false);
  return out;
}

bool apply_rules_in_place(std::string& text, const FormattingSettings& settings,
                          const RuleApplied& on_change) {
  // Valid text stays valid through a rule whose replacement is valid: matches
  // and groups begin and end on character boundaries.
  bool valid = json::is_valid_utf8(text);
  bool any = false;
  for (const auto& rule : settings.rules) {
    if (!rule.enabled || rule.trigger.empty()) continue;
    if (apply_custom_rule_in_place(text, rule.trigger, rule.replacement, rule.match_mode, valid)) {
      any = true;
      if (on_change) on_change(rule);
    }
    // Once a rule with invalid UTF-8 has run, the flag stays false for the remaining rules,
    // whether or not that rule changed the text. Skipped rules do not affect it.
    valid = valid && rule_keeps_valid_text(rule.trigger, rule.replacement);
  }
  return any;
}

// The trailing space comes last, so that it follows the converted numbers. It is left out when the
// text already ends in a space or newline.
void finish_formatting(std::string& text, const BuiltInOptions& b, bool is_short) {
  if (b.space_before_punctuation) add_space_before_marks(text);
  if (b.convert_text_numbers)
    numbers::convert_spoken_numbers_in_place(
        text, numbers::language_from_code(b.text_numbers_language), b.text_numbers_threshold);
  if (b.trailing_space && !is_short &&
      !(text.size() && (text.back() == ' ' || text.back() == '\n')))
    text.push_back(' ');
}

std::string apply_formatting_rules(std::string_view input, const FormattingSettings& settings) {
  // Decided on the input, so a rule that adds or removes words does not change whether the text
  // counts as short.
  const bool is_short = is_short_text(input, settings.built_in.short_text_correction);
  std::string text = is_short ? short_text_correction(input) : std::string(input);
  apply_rules_in_place(text, settings);
  finish_formatting(text, settings.built_in, is_short);
  return text;
}

}  // namespace quorril::formatting
