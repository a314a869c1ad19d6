// The formatting rules engine: turns a corrected transcript into the text
// that is inserted. In order: tidying of very short texts, the user's rules,
// a space before "?" and "!", spoken numbers as digits, and a trailing space
// for texts that are not short. Holds no state and never fails; safe to call
// from several threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "formatting_rules/types.h"

namespace quorril::formatting {

// Number of maximal runs of non-white-space characters.
size_t count_words(std::string_view text);
// 1 to `limit` words (0 makes no text short).
bool is_short_text(std::string_view text, uint64_t limit);

std::string apply_formatting_rules(std::string_view text, const FormattingSettings& settings);

// One rule; the text unchanged when its pattern cannot be compiled or a
// search hits a matcher limit.
std::string apply_custom_rule(std::string_view text, std::string_view trigger,
                              std::string_view replacement, MatchMode mode);

// One rule applied to `text` in place; true when the text changed.
// `text_is_valid` says the caller has checked that the text is valid UTF-8
// (the check then runs on no regular-expression rule).
bool apply_custom_rule_in_place(std::string& text, std::string_view trigger,
                                std::string_view replacement, MatchMode mode, bool text_is_valid);

// Whether `text` stays valid UTF-8 after `rule`, given that it was before: a
// rule's matches begin and end on character boundaries, so it does when the
// rule's own texts are valid.
bool rule_keeps_valid_text(std::string_view trigger, std::string_view replacement);

// The steps of apply_formatting_rules, for the highlights and the tests.
// The enabled rules in order, on `text` itself; `on_change` (when set) hears
// of each rule that changed it. True when any did.
using RuleApplied = std::function<void(const FormattingRule&)>;
bool apply_rules_in_place(std::string& text, const FormattingSettings& settings,
                          const RuleApplied& on_change = {});
// What follows the rules: a space before "?" and "!", spoken numbers as
// digits, and the trailing space of a text that is not short.
void finish_formatting(std::string& text, const BuiltInOptions& built_in, bool is_short);
std::string short_text_correction(std::string_view text);
std::string space_before_marks(std::string_view text);

}  // namespace quorril::formatting
