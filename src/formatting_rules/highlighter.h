// Change highlights for the recording overlay: the spans of the formatted
// text that hold a dictionary word or a word brought in by a replacement
// rule. Positions count Unicode scalar values. Holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_io.h"
#include "formatting_rules/types.h"

namespace quorril::formatting {

struct HighlightSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const HighlightSpan&) const = default;
};

struct HighlightResult {
  std::string text;
  std::vector<HighlightSpan> spans;
};

// Formats `text` exactly as apply_formatting_rules does and marks the words.
HighlightResult compute_highlights(std::string_view text, const FormattingSettings& settings,
                                   const std::vector<std::string>& dictionary_words);

// Writes the member "highlights": [{"start": n, "end": n}, ...] into `object`.
void serialize_highlights(json::Json& object, const std::vector<HighlightSpan>& spans);
void serialize_highlights(nlohmann::json& object, const std::vector<HighlightSpan>& spans);

}  // namespace quorril::formatting
