// The patterns of regex rules, typed by users or imported. The input is the
// pattern, a NUL byte, the replacement, a NUL byte, then the text. Validation
// and compilation agree, a search never runs past its limits into a crash,
// and an escaped text matches itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_io.h"
#include "formatting_rules/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto next = [&input]() {
    const size_t cut = input.find('\0');
    std::string_view part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    return part;
  };
  const std::string_view pattern = next();
  const std::string_view replacement = next();
  const std::string_view text = input;

  auto compiled = formatting::Regex::compile(pattern);
  FUZZ_CHECK(compiled.ok() == formatting::validate_regex(pattern).ok());
  if (compiled.ok()) {
    // Rules come from JSON, so a replacement is always UTF-8; so is what it gives.
    if (auto replaced = compiled->replace_all(text, replacement);
        replaced && json::is_valid_utf8(replacement)) {
      FUZZ_CHECK(json::is_valid_utf8(*replaced));
    }
    (void)compiled->is_match(text);
  }
  if (json::is_valid_utf8(text)) {
    auto literal = formatting::Regex::compile(formatting::regex_escape(text));
    FUZZ_CHECK(literal.ok());
    FUZZ_CHECK(literal->is_match(text));
  }
  return 0;
}
