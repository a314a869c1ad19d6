/*
 * Converts the formatting settings between JSON and the C++ records. Reading goes top down: the
 * settings reader calls the built-in reader once and the rule reader for each array item, and the
 * first error ends the whole read, so a caller gets a complete record or none. Writing builds new
 * objects from the records, so unknown keys of the input are not written back and legacy forms
 * come out as the current ones.
 */
#include "formatting_rules/types.h"

#include <fmt/format.h>

namespace quorril::formatting {
namespace {

using Json = json::Json;

Error invalid_type(const Json& v, const char* expected) {
  return Error(fmt::format("invalid type: {}, expected {}", json::describe_value(v), expected));
}

Error missing(const char* key) { return Error(fmt::format("missing field `{}`", key)); }

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

}  // namespace

// These names must stay the ones deserialize_rule accepts, or a saved rule could not be read
// again.
const char* match_mode_name(MatchMode mode) {
  switch (mode) {
    case MatchMode::Smart:
      return "smart";
    case MatchMode::Exact:
      return "exact";
    case MatchMode::Regex:
      return "regex";
  }
  // The switch covers the three modes, so this is reached only for a value outside the enum.
  return "smart";
}

// Each key is optional, and an absent one keeps the default set in BuiltInOptions.
Result<BuiltInOptions> deserialize_built_in(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct BuiltInOptions");
  BuiltInOptions o;
  if (auto it = value.find("short_text_correction"); it != value.end()) {
    if (it->is_boolean()) {
      // The legacy true becomes 3, the same as the default, and false becomes 0. Saving then
      // writes the number, so the bool form does not come back.
      o.short_text_correction = it->get<bool>() ? 3 : 0;
    } else if (auto n = json::int_value<uint64_t>(*it)) {
      o.short_text_correction = *n;
    } else {
      return Error("data did not match any variant of untagged enum LegacyOrNew");
    }
  }
  // An absent key succeeds without touching the field. A null is not treated as absent here:
  // read_bool refuses it, unlike the optional keys of a rule.
  auto flag = [&](const char* key, bool& field) -> Result<void> {
    auto it = value.find(key);
    if (it == value.end()) return ok();
    auto b = read_bool(*it);
    if (!b) return std::move(b).error();
    field = *b;
    return ok();
  };
  if (auto r = flag("space_before_punctuation", o.space_before_punctuation); !r)
    return std::move(r).error();
  if (auto r = flag("trailing_space", o.trailing_space); !r) return std::move(r).error();
  if (auto r = flag("convert_text_numbers", o.convert_text_numbers); !r)
    return std::move(r).error();
  if (auto it = value.find("text_numbers_language"); it != value.end()) {
    auto s = read_string(*it);
    if (!s) return std::move(s).error();
    o.text_numbers_language = std::move(*s);
  }
  if (auto it = value.find("text_numbers_threshold"); it != value.end()) {
    // Integers pass this test too, so 2 is read as 2.0.
    if (!it->is_number()) return invalid_type(*it, "f64");
    o.text_numbers_threshold = it->get<double>();
  }
  return o;
}

Result<FormattingRule> deserialize_rule(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct FormattingRuleRaw");
  FormattingRule r;
  // The keys are checked in this order, so a rule lacking both `id` and `replacement` fails with
  // the message for `id`.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &r.id},
                            {"trigger", &r.trigger},
                            {"replacement", &r.replacement}}) {
    auto it = value.find(key);
    if (it == value.end()) return missing(key);
    auto s = read_string(*it);
    if (!s) return std::move(s).error();
    *field = std::move(*s);
  }
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return missing("enabled");
  auto e = read_bool(*enabled);
  if (!e) return std::move(e).error();
  r.enabled = *e;

  // The legacy key is type-checked even when match_mode decides the mode: a rule with
  // "match_mode": "smart" and "exact_match": 1 is refused.
  bool exact_match = false;
  if (auto it = value.find("exact_match"); it != value.end() && !it->is_null()) {
    auto b = read_bool(*it);
    if (!b) return std::move(b).error();
    exact_match = *b;
  }
  auto mode = value.find("match_mode");
  // The legacy flag counts only in this branch. With "exact_match": true alone the mode is Exact;
  // with "match_mode": "regex" beside it, the mode is Regex.
  if (mode == value.end() || mode->is_null()) {
    r.match_mode = exact_match ? MatchMode::Exact : MatchMode::Smart;
  } else {
    if (!mode->is_string()) return invalid_type(*mode, "enum MatchMode");
    auto s = mode->get<std::string>();
    // The comparison is case-sensitive, so "Exact" is an unknown variant.
    if (s == "smart")
      r.match_mode = MatchMode::Smart;
    else if (s == "exact")
      r.match_mode = MatchMode::Exact;
    else if (s == "regex")
      r.match_mode = MatchMode::Regex;
    else
      return Error(
          fmt::format("unknown variant `{}`, expected one of `smart`, `exact`, `regex`", s));
  }
  // A null counts as no name, but an empty string is kept as a name that is present.
  if (auto it = value.find("name"); it != value.end() && !it->is_null()) {
    auto s = read_string(*it);
    if (!s) return std::move(s).error();
    r.name = std::move(*s);
  }
  return r;
}

Result<FormattingSettings> deserialize_formatting_settings(const Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct FormattingSettings");
  // Both keys are looked up before either value is read, so a missing `rules` is reported even
  // when `built_in` is malformed.
  auto built_in = value.find("built_in");
  if (built_in == value.end()) return missing("built_in");
  auto rules = value.find("rules");
  if (rules == value.end()) return missing("rules");
  FormattingSettings s;
  auto b = deserialize_built_in(*built_in);
  if (!b) return std::move(b).error();
  s.built_in = std::move(*b);
  if (!rules->is_array()) return invalid_type(*rules, "a sequence");
  for (const auto& item : *rules) {
    auto r = deserialize_rule(item);
    if (!r) return std::move(r).error();
    s.rules.push_back(std::move(*r));
  }
  return s;
}

Json to_json(const BuiltInOptions& o) {
  Json j = Json::object();
  j["short_text_correction"] = o.short_text_correction;
  j["space_before_punctuation"] = o.space_before_punctuation;
  j["trailing_space"] = o.trailing_space;
  j["convert_text_numbers"] = o.convert_text_numbers;
  j["text_numbers_language"] = o.text_numbers_language;
  j["text_numbers_threshold"] = o.text_numbers_threshold;
  return j;
}

Json to_json(const FormattingRule& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["trigger"] = r.trigger;
  j["replacement"] = r.replacement;
  j["enabled"] = r.enabled;
  j["match_mode"] = match_mode_name(r.match_mode);
  // Left out rather than written as null; deserialize_rule reads both as no name.
  if (r.name) j["name"] = *r.name;
  return j;
}

Json to_json(const FormattingSettings& s) {
  Json j = Json::object();
  j["built_in"] = to_json(s.built_in);
  Json rules = Json::array();
  for (const auto& r : s.rules) rules.push_back(to_json(r));
  j["rules"] = std::move(rules);
  return j;
}

}  // namespace quorril::formatting
