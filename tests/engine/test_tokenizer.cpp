// tokenizer.json reading and encoding, one table per component.
#include "engine/tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_models.h"

namespace quorril::engine {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<uint32_t>;

Json metaspace(const char* scheme = "always") {
  return {{"type", "Metaspace"},
          {"replacement", "\u2581"},
          {"prepend_scheme", scheme},
          {"split", true}};
}

// Pieces get ids in order.
Json unigram(std::vector<std::pair<std::string, double>> pieces, bool byte_fallback = false) {
  // Must start as an array: pushing a braced string and number then appends a pair, whereas on an
  // object or null value the library would insert a key.
  Json vocab = Json::array();
  for (auto& [p, s] : pieces) vocab.push_back({p, s});
  return {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", vocab}, {"byte_fallback", byte_fallback}};
}

// A piece's id is its position, and the first piece doubles as the unknown token, so `pieces` must
// not be empty. `merges` is passed through untouched, which lets the cases use both the string and
// the pair notation.
Json bpe(std::vector<std::string> pieces, Json merges, bool fuse_unk = false) {
  Json vocab = Json::object();
  for (size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = i;
  return {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", pieces[0]},
          {"continuing_subword_prefix", nullptr},
          {"end_of_word_suffix", nullptr},
          {"fuse_unk", fuse_unk},
          {"byte_fallback", false},
          {"vocab", vocab},
          {"merges", merges}};
}

// Wraps a model in a complete tokenizer.json. A null component counts as absent, so a case names
// just the parts it is about.
Json file(Json model, Json pre = nullptr, Json norm = nullptr, Json added = Json::array()) {
  return {{"version", "1.0"},     {"added_tokens", added},     {"normalizer", norm},
          {"pre_tokenizer", pre}, {"post_processor", nullptr}, {"decoder", nullptr},
          {"model", model}};
}

// Goes through the serialised text, so reading the file format is exercised along with encoding. A
// failure is recorded and yields an empty list.
Ids encode(const Json& j, const std::string& text) {
  auto tok = Tokenizer::from_json(j.dump());
  EXPECT_TRUE(tok.ok()) << (tok.ok() ? "" : tok.error().full());
  if (!tok.ok()) return {};
  auto ids = tok->encode(text);
  EXPECT_TRUE(ids.ok()) << (ids.ok() ? "" : ids.error().full());
  return ids.ok() ? *ids : Ids{};
}

const std::vector<std::pair<std::string, double>> kPieces = {
    {"<unk>", 0}, {"\u2581", -1},   {"a", -1},       {"b", -1},
    {"ab", -1.5}, {"\u2581ab", -5}, {"\u2581c", -1}, {"b\u2581c", 0.5}};

TEST(Tokenizer, Unigram) {
  struct Case {
    const char* rule;
    Json json;
    const char* text;
    Ids ids;
  } cases[] = {
      {"Viterbi picks the best total score", file(unigram(kPieces), metaspace()), "ab", {1, 4}},
      {"a split piece per word", file(unigram(kPieces), metaspace()), "ab c", {1, 4, 6}},
      {"neighbouring unknown characters fuse into one unknown",
       file(unigram(kPieces), metaspace()),
       "xyb",
       {1, 0, 3}},
      {"byte fallback spells unknown text as bytes",
       file(unigram({{"<unk>", 0}, {"\u2581", -1}, {"<0x78>", -1}, {"<0x79>", -1}}, true),
            metaspace()),
       "xy",
       {1, 2, 3}},
      {"byte fallback falls back to unknown when a byte is missing",
       file(unigram({{"<unk>", 0}, {"\u2581", -1}, {"<0x78>", -1}}, true), metaspace()),
       "xy",
       {1, 0}},
      {"the shipped test tokenizer",
       Json::parse(fs::read_file(testing::data_dir() / "tokenizer.json").value()),
       "Kubernetes",
       {11, 12, 13, 14}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.json, c.text), c.ids) << c.rule;
}

TEST(Tokenizer, UnigramAgreesWithSentencePiece) {
  auto tok = Tokenizer::from_file(testing::models_dir() / "spm_tokenizer.json");
  ASSERT_TRUE(tok.ok()) << tok.error().full();
  const Json expected =
      Json::parse(fs::read_file(testing::models_dir() / "spm_expected.json").value());
  // Guards against an empty or truncated expectation file, with which the loop below would pass
  // without checking much.
  ASSERT_GE(expected.size(), 10u);
  for (const auto& [word, ids] : expected.items()) {
    auto got = tok->encode(word);
    ASSERT_TRUE(got.ok()) << word;
    EXPECT_EQ(*got, ids.get<Ids>()) << word;
  }
}

// The order of the merges is their rank. With "a b" first, "abc" goes through "ab" to id 5. With
// "b c" first it becomes "a" and "bc", ids 1 and 6, and "a b" no longer has a "b" to join.
TEST(Tokenizer, Bpe) {
  const std::vector<std::string> pieces = {"<unk>", "a", "b", "c", "ab", "abc", "bc"};
  struct Case {
    const char* rule;
    Json json;
    const char* text;
    Ids ids;
  } cases[] = {
      {"merges as strings, lowest rank first",
       file(bpe(pieces, {"a b", "ab c", "b c"})),
       "abc",
       {5}},
      {"merges as pairs",
       file(bpe(pieces, Json::array({Json::array({"b", "c"}), Json::array({"a", "b"})}))),
       "abc",
       {1, 6}},
      {"unknown characters without fusing", file(bpe(pieces, {"a b"})), "xxa", {0, 0, 1}},
      {"unknown characters fused", file(bpe(pieces, {"a b"}, true)), "xxab", {0, 4}},
      {"words split at whitespace",
       file(bpe(pieces, {"a b"}), Json{{"type", "WhitespaceSplit"}}),
       "ab  c",
       {4, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.json, c.text), c.ids) << c.rule;
}

TEST(Tokenizer, PreTokenizersAndNormalizers) {
  const Json model = unigram(kPieces);
  // Setting this flag to false has the same effect as the scheme "never": no mark is added, and
  // "ab" alone scores -1.5 against -2 for its letters.
  Json legacy = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", false}};
  Json no_split = metaspace();
  no_split["split"] = false;
  // The whitespace split runs first and swallows both spaces of "ab  c"; each word then gets its
  // own mark. Metaspace alone would turn the second space into an extra mark.
  Json seq_pre = {{"type", "Sequence"},
                  {"pretokenizers", Json::array({Json{{"type", "WhitespaceSplit"}}, metaspace()})}};
  // Returns its argument unchanged; its parameter type is what turns the braced lists below into
  // Json values.
  auto norm = [](Json n) { return n; };
  struct Case {
    const char* rule;
    Json json;
    const char* text;
    Ids ids;
  } cases[] = {
      {"prepend scheme never", file(model, metaspace("never")), "ab", {4}},
      {"prepend scheme first applies to the start only",
       file(model, metaspace("first")),
       "ab",
       {1, 4}},
      {"the older add_prefix_space flag", file(model, legacy), "ab", {4}},
      {"no split keeps one piece", file(model, no_split), "ab c", {1, 2, 7}},
      {"a sequence of pre-tokenizers", file(model, seq_pre), "ab  c", {1, 4, 6}},
      {"lowercase", file(model, metaspace(), norm({{"type", "Lowercase"}})), "AB", {1, 4}},
      {"NFKC",
       file(model, metaspace(), norm({{"type", "NFKC"}})),
       "\uFF41b",
       {1, 4}},  // fullwidth a
      {"NFD then NFC",
       file(model, metaspace(),
            norm({{"type", "Sequence"},
                  {"normalizers", Json::array({Json{{"type", "NFD"}}, Json{{"type", "NFC"}}})}})),
       "ab",
       {1, 4}},
      {"replace a string",
       file(model, metaspace(),
            norm({{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", "a"}})),
       "xb",
       {1, 4}},
      {"replace a regular expression",
       file(model, metaspace(),
            norm({{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", "a"}})),
       "123b",
       {1, 4}},
      {"prepend and strip",
       file(
           model, metaspace("never"),
           norm({{"type", "Sequence"},
                 {"normalizers",
                  Json::array({Json{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}},
                               Json{{"type", "Prepend"}, {"prepend", "\u2581"}}})}})),
       "  ab ",
       {1, 4}},
      {"added tokens are split off first",
       file(model, metaspace(), nullptr,
            Json::array(
                {Json{{"id", 6}, {"content", "<c>"}, {"special", true}, {"normalized", false}}})),
       "ab<c>ab",
       {1, 4, 6, 1, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.json, c.text), c.ids) << c.rule;
}

// Unsupported or malformed input must fail when the tokenizer is read, not later while encoding.
// Every case goes through `from_json` and needs no text.
TEST(Tokenizer, RefusesWhatItDoesNotSupport) {
  const Json model = unigram(kPieces);
  Json prefixed = bpe({"<unk>", "a"}, Json::array());
  // The pieces and the empty merge list are acceptable by themselves, so the prefix alone is what
  // causes the refusal.
  prefixed["continuing_subword_prefix"] = "##";
  // A token id that is not a whole number of 32 bits.
  auto bpe_id = [](const char* id) {
    // The id is pasted in as raw text, which allows spellings that a Json value would not keep,
    // such as an integer too large for 64 bits. Doubled braces are fmt's escape for literal ones.
    return fmt::format(R"({{"model": {{"type": "BPE", "vocab": {{"a": 0, "b": {}}}, "merges": []}}}})", id);
  };
  Json unk_id = model;
  unk_id["unk_id"] = -1;
  Json added_id = file(model, nullptr, nullptr, Json::array({{{"content", "<x>"}, {"id", 2.5}}}));
  struct Case {
    const char* rule;
    std::string json;
  } cases[] = {
      {"invalid JSON", "{ not json"},
      {"no model", R"({"normalizer": null})"},
      {"another model", file(Json{{"type", "WordPiece"}, {"vocab", Json::object()}}).dump()},
      {"another pre-tokenizer", file(model, Json{{"type", "ByteLevel"}}).dump()},
      {"another normalizer", file(model, nullptr, Json{{"type", "Precompiled"}}).dump()},
      {"a BPE subword prefix", file(prefixed).dump()},
      {"a merge outside the vocabulary", file(bpe({"<unk>", "a"}, {"a a"})).dump()},
      {"not UTF-8", "{\"x\": \"\xFF\"}"},
      {"an id beyond every integer type", bpe_id("188888888888888888888")},
      {"an id beyond 32 bits", bpe_id("4294967296")},
      {"a negative id", bpe_id("-1")},
      {"a fractional id", bpe_id("1.5")},
      {"an id as text", bpe_id("\"1\"")},
      {"a negative unk_id", file(unk_id).dump()},
      {"a fractional added token id", added_id.dump()},
  };
  // The bounds are tight: 4294967296 is 2^32, one more than the largest id allowed. The merge "a
  // a" is refused because its result "aa" is not among the pieces.
  for (const auto& c : cases) EXPECT_FALSE(Tokenizer::from_json(c.json).ok()) << c.rule;
  // The id cases fail on their ids alone, and say so.
  EXPECT_TRUE(Tokenizer::from_json(bpe_id("1")).ok());
  // This number does not fit even an unsigned 64-bit integer, so the JSON library holds it as a
  // floating-point value. The error must still describe it as an id out of range.
  auto huge = Tokenizer::from_json(bpe_id("188888888888888888888"));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().full().find("is not a whole number from 0 to 4294967295"),
            std::string::npos)
      << huge.error().full();
}

}  // namespace
}  // namespace quorril::engine
