// .quorril configuration files. A file is read the same way every time, the
// reader fails only with its two messages, and the categories that have a
// writer (formatting rules, language-model settings) save and load back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "config/export_data.h"
#include "formatting_rules/types.h"
#include "llm/connect_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = config::read_export_data(text);
  if (!read.ok()) {
    const std::string message = read.error().full();
    FUZZ_CHECK(message == "Error: Invalid file format." ||
               message.starts_with("Error: Unsupported file version ("));
    return 0;
  }
  auto again = config::read_export_data(text);
  FUZZ_CHECK(again.ok());
  const auto& c = read->categories;
  FUZZ_CHECK(again->categories.settings == c.settings);
  FUZZ_CHECK(again->categories.dictionary == c.dictionary);
  if (c.formatting_rules) {
    auto back =
        formatting::deserialize_formatting_settings(formatting::to_json(*c.formatting_rules));
    FUZZ_CHECK(back.ok() && *back == *c.formatting_rules);
  }
  if (c.llm_connect) {
    auto back =
        llm::parse_llm_connect_settings(llm::serialize_llm_connect_settings(*c.llm_connect));
    FUZZ_CHECK(back.ok() && *back == *c.llm_connect);
  }
  return 0;
}
