// settings.json as the loader reads it. What loads saves and loads back
// equal, through the file text and through the compact reply form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/json_io.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse_json_strict(text);
  if (!doc.ok()) return 0;
  settings::migrate_legacy_paste_method(*doc);
  auto loaded = settings::read_settings_value(*doc);
  if (!loaded.ok()) return 0;
  for (const auto& saved :
       {settings::settings_to_pretty(*loaded), settings::settings_to_compact(*loaded)}) {
    auto reparsed = json::parse_json_strict(saved);
    FUZZ_CHECK(reparsed.ok());
    auto again = settings::read_settings_value(*reparsed);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *loaded);
  }
  return 0;
}
