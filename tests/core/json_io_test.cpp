/*
 * Pins down the strict JSON reader, the pretty printer and the checked integer conversion. Parsed
 * values feed the conversion tests, so what the parser stores as an integer or as a floating-point
 * number decides what the conversion accepts.
 */
#include "core/json_io.h"

#include <gtest/gtest.h>

namespace quorril::json {
namespace {

// Error offsets count from zero: in the second case the lead byte 0xC3 follows six ASCII bytes,
// hence "byte 6". ED A0 80 would encode the surrogate U+D800, and C0 AF is a two-byte form of "/".
TEST(StrictParse, RefusesWhatLenientReadersAccept) {
  struct Case {
    const char* name;
    std::string text;
    bool reject_duplicates;
    const char* error_fragment;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", false, "byte-order mark"},
      {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", false, "invalid UTF-8 at byte 6"},
      {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", false, "invalid UTF-8"},
      {"overlong encoding", "{\"a\":\"\xC0\xAF\"}", false, "invalid UTF-8"},
      {"duplicate key when asked", "{\"a\":1,\"a\":2}", true, "duplicate key \"a\""},
      {"duplicate nested key", "{\"o\":{\"k\":1,\"k\":1}}", true, "duplicate key \"k\""},
      {"trailing garbage", "{} x", false, "parse error"},
      {"comments", "{/*c*/}", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text, {c.reject_duplicates});
    // ASSERT is needed because the next line reads the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().message().find(c.error_fragment), std::string::npos)
        << c.name << ": " << r.error().message();
  }
}

// Duplicates are judged within one object: "k" appears twice here, but under different parents.
TEST(StrictParse, SameKeyInSiblingObjectsIsNotADuplicate) {
  auto r = parse_json_strict(R"({"a":{"k":1},"b":{"k":2}})", {true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["b"]["k"], 2);
}

// "zeta" stays ahead of "alpha" because members keep insertion order, and an empty object stays on
// one line as {}.
TEST(PrettyJson, TwoSpacesColonSpaceStoredOrderNoFinalNewline) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({true, "é"});
  v["empty"] = Json::object();
  EXPECT_EQ(to_pretty_json(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    \"é\"\n  ],\n  \"empty\": {}\n}");
}

// 65536 is one past the uint16_t maximum. 4800.0 and 48e2 have whole values but are written as
// floating-point numbers, so they are refused. 18446744073709551615 is 2^64-1, which a plain cast
// to int64_t would turn into -1.
TEST(IntValue, AcceptsOnlyWrittenIntegersThatFit) {
  // The result is dereferenced unchecked, so each text given to this helper must be valid JSON.
  auto parse = [](const char* t) { return *parse_json_strict(t); };
  EXPECT_EQ(int_value<uint16_t>(parse("4800")), 4800);
  EXPECT_FALSE(int_value<uint16_t>(parse("65536")));
  EXPECT_FALSE(int_value<uint16_t>(parse("-1")));
  EXPECT_FALSE(int_value<uint16_t>(parse("4800.0")));
  EXPECT_FALSE(int_value<uint16_t>(parse("48e2")));
  EXPECT_FALSE(int_value<int64_t>(parse("18446744073709551615")));
  EXPECT_EQ(int_value<int64_t>(parse("-9223372036854775808")), INT64_MIN);
  EXPECT_FALSE(int_value<int32_t>(parse("\"5\"")));
}

}  // namespace
}  // namespace quorril::json
