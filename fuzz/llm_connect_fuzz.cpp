// llm_connect.json. What loads saves and loads back equal; the saved text is
// read by the same strict rules as a file from outside.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "llm/connect_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto loaded = llm::parse_llm_connect_settings(text);
  if (!loaded.ok()) return 0;
  for (const auto& saved : {llm::serialize_llm_connect_settings(*loaded),
                            llm::llm_connect_settings_to_pretty(*loaded)}) {
    auto again = llm::parse_llm_connect_settings(saved);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *loaded);
  }
  return 0;
}
