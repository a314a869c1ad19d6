// tokenizer.json, read beside the speech model, and the phrases it encodes.
// The input is the file's text, a NUL byte, then a phrase. Reading either
// refuses the file or gives a tokenizer that encodes the same phrase the same
// way every time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "engine/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  auto tokenizer = engine::Tokenizer::from_json(input.substr(0, cut));
  if (!tokenizer.ok()) return 0;
  const std::string_view phrase =
      cut == std::string_view::npos ? "hello world" : input.substr(cut + 1);
  auto first = tokenizer->encode(phrase);
  auto second = tokenizer->encode(phrase);
  FUZZ_CHECK(first.ok() == second.ok());
  if (first.ok()) FUZZ_CHECK(*first == *second);
  return 0;
}
