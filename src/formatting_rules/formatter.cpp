#include "formatting_rules/formatter.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/json_io.h"
#include "dictionary/unicode.h"
#include "formatting_rules/numbers/numbers.h"
#include "formatting_rules/regex.h"

namespace quorril::formatting {
namespace {

constexpr const char* kSmartPrefix = "(?i)(?P<pre>(?:[,\\.]\\s|\\s)?)";
constexpr const char* kSmartSuffix = "[,\\.]?";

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

std::string lower_char(int32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Every occurrence of `trigger` replaced, left to right; no copy when there
// is none.
bool replace_exact(std::string& text, std::string_view trigger, std::string_view replacement) {
  if (trigger.empty()) return false;
  size_t hit = text.find(trigger);
  if (hit == std::string::npos) return false;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (hit != std::string::npos) {
    out.append(text, pos, hit - pos);
    out.append(replacement);
    pos = hit + trigger.size();
    hit = text.find(trigger, pos);
  }
  out.append(text, pos);
  if (out == text) return false;  // the replacement gave back what it matched
  text = std::move(out);
  return true;
}

bool run_regex(std::string& text, const std::string& pattern, std::string_view tmpl, bool valid) {
  auto re = Regex::compile(pattern);
  if (!re) return false;
  bool changed = false;
  auto replaced = re->replace_all(text, tmpl, valid, &changed);
  if (!replaced || !changed) return false;
  text = std::move(*replaced);
  return true;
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

std::string space_before_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  int32_t prev = -2;  // none yet
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    int32_t c = text::next_char(text, i);
    if ((c == '?' || c == '!') && at > 0 && prev != ' ' && prev != '\t' && prev != '\n')
      out.push_back(' ');
    out.append(text.substr(at, i - at));
    prev = c;
  }
  return out;
}

namespace {}  // namespace

bool apply_custom_rule_in_place(std::string& text, std::string_view trigger,
                                std::string_view replacement, MatchMode mode, bool text_is_valid) {
  switch (mode) {
    case MatchMode::Exact:
      return replace_exact(text, trigger, replacement);
    case MatchMode::Regex:
      return run_regex(text, std::string(trigger), replacement, text_is_valid);
    case MatchMode::Smart: {
      std::string pattern = kSmartPrefix + regex_escape(trigger) + kSmartSuffix;
      std::string tmpl;
      if (!replacement.empty()) {
        tmpl = "${pre}";
        for (char c : replacement) {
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

std::string apply_formatting_rules(std::string_view input, const FormattingSettings& settings) {
  const auto& b = settings.built_in;
  const bool is_short = is_short_text(input, b.short_text_correction);
  std::string text = is_short ? short_text_correction(input) : std::string(input);
  // Valid text stays valid through a rule whose replacement is valid: matches
  // and groups begin and end on character boundaries.
  bool valid = json::is_valid_utf8(text);
  for (const auto& rule : settings.rules) {
    if (!rule.enabled || rule.trigger.empty()) continue;
    apply_custom_rule_in_place(text, rule.trigger, rule.replacement, rule.match_mode, valid);
    valid = valid && rule_keeps_valid_text(rule.trigger, rule.replacement);
  }
  if (b.space_before_punctuation) text = space_before_marks(text);
  if (b.convert_text_numbers)
    text = numbers::convert_spoken_numbers(
        text, numbers::language_from_code(b.text_numbers_language), b.text_numbers_threshold);
  if (b.trailing_space && !is_short &&
      !(text.size() && (text.back() == ' ' || text.back() == '\n')))
    text.push_back(' ');
  return text;
}

}  // namespace quorril::formatting
