// The subword tokenizer used for phrase boosting, read from a tokenizer.json
// file in the layout the common subword-tokenizer library writes. Supported:
// the models "Unigram" (Viterbi encoding, unknown id, byte fallback) and "BPE"
// (merges as "a b" strings or ["a", "b"] pairs, unknown-token fusing); the
// pre-tokenizers "Metaspace", "WhitespaceSplit" and "Sequence" of them; the
// normalizers "Sequence", "Replace", "Prepend", "Strip", "NFC", "NFD",
// "NFKC", "NFKD" and "Lowercase"; added tokens, split off first. Anything else
// is refused when the file is read, so encoding never guesses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::engine {

class Tokenizer {
 public:
  // Parses tokenizer.json text. Fails with a plain message naming what is
  // not supported or malformed.
  static Result<Tokenizer> from_json(std::string_view json_text);
  static Result<Tokenizer> from_file(const std::filesystem::path& path);

  // Encodes `text` as one sequence without special tokens.
  Result<std::vector<uint32_t>> encode(std::string_view text) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quorril::engine
