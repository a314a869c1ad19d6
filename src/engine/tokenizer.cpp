#include "engine/tokenizer.h"

#include "core/fs.h"

namespace quorril::engine {

struct Tokenizer::Impl {};

Result<Tokenizer> Tokenizer::from_json(std::string_view) {
  return Error("tokenizer models are not supported yet");
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::move(text).error();
  return from_json(*text);
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view) const {
  return Error("tokenizer not loaded");
}

}  // namespace quorril::engine
