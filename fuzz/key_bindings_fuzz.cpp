// Shortcut bindings as stored in settings and typed by users ("ctrl+shift+a").
// A binding that reads to keys is written back by name and reads back to the
// same keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "shortcuts/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto keys = shortcuts::parse_binding(text);
  if (keys.empty()) return 0;
  const std::string names = shortcuts::vk_list_to_key_names(keys);
  FUZZ_CHECK(shortcuts::parse_binding(names) == keys);
  return 0;
}
