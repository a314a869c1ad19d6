// Reading and writing the JSON files of the application data directory.
//  - parse_json_strict refuses a byte-order mark, checks that the text is
//    valid UTF-8 before parsing, and optionally refuses duplicate keys.
//  - to_pretty_json writes two-space indentation, ": " between key and
//    value, members in their stored order and no line feed at the end.
// Readers of single values (integers of a given width, flags, strings) live
// with the records that use them; int_value() is the common integer check.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace quorril::json {

using Json = nlohmann::ordered_json;

struct ParseOptions {
  bool reject_duplicate_keys = false;
};

// Fails with the reader's message ("byte-order mark is not allowed",
// "invalid UTF-8 at byte N", "duplicate key \"k\"", or nlohmann's text).
Result<Json> parse_json_strict(std::string_view text, ParseOptions options = {});

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF). On failure `bad_offset` receives the offset of the first bad byte.
bool is_valid_utf8(std::string_view text, size_t* bad_offset = nullptr);

std::string to_pretty_json(const Json& value);
std::string to_pretty_json(const nlohmann::json& value);

// What a record reader found where it expected another type, for its
// "invalid type: <found>, expected <what>" message: "null", "boolean `true`",
// "integer `3`", "floating point `0.5`", "string \"a\"" (the string written
// as in JSON, escapes and all), "sequence" or "map".
std::string describe_value(const Json& v);
std::string describe_value(const nlohmann::json& v);

// The value as an integer of type T when it was written as an integer (no
// fraction, no exponent) and fits T; nothing otherwise. Takes either JSON
// type (Json or nlohmann::json).
template <typename T, typename J>
std::optional<T> int_value(const J& v) {
  static_assert(std::is_integral_v<T>);
  if (v.is_number_unsigned()) {
    auto u = v.template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.template get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    }
    return static_cast<T>(i);
  }
  return std::nullopt;
}

}  // namespace quorril::json
