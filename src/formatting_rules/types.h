// The formatting settings record: the built-in options and the user's
// replacement rules, with the JSON forms in which they are stored in
// formatting_rules.json (key "settings") and exchanged with the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_io.h"
#include "core/result.h"

namespace quorril::formatting {

enum class MatchMode { Smart, Exact, Regex };

struct BuiltInOptions {
  uint64_t short_text_correction = 3;
  bool space_before_punctuation = false;
  bool trailing_space = true;
  bool convert_text_numbers = false;
  std::string text_numbers_language = "en";
  double text_numbers_threshold = 0.0;
  bool operator==(const BuiltInOptions&) const = default;
};

struct FormattingRule {
  std::string id;
  std::string trigger;
  std::string replacement;
  bool enabled = true;
  MatchMode match_mode = MatchMode::Smart;
  std::optional<std::string> name;
  bool operator==(const FormattingRule&) const = default;
};

struct FormattingSettings {
  BuiltInOptions built_in;
  std::vector<FormattingRule> rules;
  bool operator==(const FormattingSettings&) const = default;
};

const char* match_mode_name(MatchMode mode);

// Strict reading: `built_in` and `rules` required; in a rule `id`, `trigger`,
// `replacement` and `enabled` required, `match_mode` optional (missing or
// null: "exact" when the legacy `exact_match` is true, else "smart");
// `short_text_correction` accepts a non-negative integer or the legacy bool.
// Unknown keys are ignored. Fails with the reader's message.
Result<FormattingSettings> deserialize_formatting_settings(const json::Json& value);
Result<BuiltInOptions> deserialize_built_in(const json::Json& value);
Result<FormattingRule> deserialize_rule(const json::Json& value);

// Keys in the stored order; `name` only when the rule has one.
json::Json to_json(const FormattingSettings& settings);
json::Json to_json(const BuiltInOptions& options);
json::Json to_json(const FormattingRule& rule);

}  // namespace quorril::formatting
