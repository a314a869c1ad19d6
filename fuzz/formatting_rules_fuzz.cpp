// Formatting rules: the stored rule set (formatting_rules.json and the
// category of a .quorril file) and the text they are applied to. The input is
// the rule set as JSON, a NUL byte, then the text. A rule set that loads saves
// and loads back equal, and the overlay's highlighting formats the text
// exactly as the text stage does, with spans inside the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "core/json_io.h"
#include "formatting_rules/formatter.h"
#include "formatting_rules/highlighter.h"
#include "formatting_rules/types.h"

namespace {

size_t code_points(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto doc = json::parse_json_strict(input.substr(0, cut));
  if (!doc.ok()) return 0;
  auto settings = formatting::deserialize_formatting_settings(*doc);
  if (!settings.ok()) return 0;
  auto again = formatting::deserialize_formatting_settings(formatting::to_json(*settings));
  FUZZ_CHECK(again.ok() && *again == *settings);

  const std::string_view text = input.substr(cut + 1);
  if (!json::is_valid_utf8(text)) return 0;
  const std::string formatted = formatting::apply_formatting_rules(text, *settings);
  std::vector<std::string> dictionary;
  for (const auto& rule : settings->rules) dictionary.push_back(rule.trigger);
  const auto highlights = formatting::compute_highlights(text, *settings, dictionary);
  FUZZ_CHECK(highlights.text == formatted);
  const size_t length = code_points(highlights.text);
  uint64_t last_end = 0;
  for (const auto& span : highlights.spans) {
    FUZZ_CHECK(span.start < span.end && span.end <= length);
    FUZZ_CHECK(span.start >= last_end);
    last_end = span.end;
  }
  return 0;
}
