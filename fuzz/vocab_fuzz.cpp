// vocab.txt, read beside the speech model. A vocabulary that is read holds
// its blank token and no token the file did not give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "core/json_io.h"
#include "engine/helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto vocab = engine::parse_vocab(text);
  if (!vocab.ok()) return 0;
  FUZZ_CHECK(json::is_valid_utf8(text));
  FUZZ_CHECK(vocab->blank_idx >= 0);
  FUZZ_CHECK(static_cast<size_t>(vocab->blank_idx) < vocab->tokens.size());
  FUZZ_CHECK(vocab->tokens.size() <= engine::kMaxVocabId + 1);
  for (const auto& token : vocab->tokens) FUZZ_CHECK(json::is_valid_utf8(token));
  return 0;
}
