// Dictionary import files (plain text, one word a line, or CSV). The first
// byte chooses the form (odd: CSV), the rest is the file. Every word read is
// one the dictionary accepts, and the exported list (one word a line) imports
// back as the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json_io.h"
#include "dictionary/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  if (size == 0) return 0;
  const bool csv = data[0] & 1;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (!json::is_valid_utf8(content)) return 0;  // refused before it is parsed
  auto words = dictionary::parse_import_text(content, csv);
  if (!words.ok()) return 0;
  std::string exported;
  for (const auto& w : *words) {
    FUZZ_CHECK(dictionary::is_valid_dictionary_word(w));
    FUZZ_CHECK(w.find('\n') == std::string::npos);
    exported += w;
    exported += '\n';
  }
  // A first word that itself starts with U+FEFF reads back as a byte-order
  // mark: the one spelling the exported list cannot carry.
  if (words->front().starts_with("\xEF\xBB\xBF")) return 0;
  auto again = dictionary::parse_import_text(exported, false);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *words);
  return 0;
}
