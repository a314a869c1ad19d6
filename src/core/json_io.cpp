/*
 * Checks text before handing it to the JSON parser and turns parser exceptions into Result errors.
 * The checks run in a fixed order, byte-order mark, UTF-8, syntax, duplicate keys, and the first
 * failure decides the message. The rest renders values, either whole for files or as short
 * descriptions for error messages.
 */
#include "core/json_io.h"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace quorril::json {

// Decodes one sequence at a time and reports the offset where the bad sequence starts, not that of
// the byte that broke it: for the bytes 61 C3 28 that is 1. On success bad_offset is left
// untouched.
bool is_valid_utf8(std::string_view s, size_t* bad_offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  auto fail = [&](size_t at) {
    if (bad_offset) *bad_offset = at;
    return false;
  };
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point; each following byte adds
    // six more. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return fail(i);
    }
    // Must come before the loop below, which reads up to p[i + len - 1]; a sequence cut off at the
    // end of the text fails here.
    if (i + len > n) return fail(i);
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return fail(i);
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values written longer than needed, such as C0 AF, which decodes to 0x2F and fits one
    // byte, as well as surrogates and values beyond the Unicode range.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail(i);
    }
    i += len;
  }
  return true;
}

Result<Json> parse_json_strict(std::string_view text, ParseOptions options) {
  // The mark is itself valid UTF-8, so the check below would let it through.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("byte-order mark is not allowed");
  }
  size_t bad = 0;
  if (!is_valid_utf8(text, &bad)) return Error(fmt::format("invalid UTF-8 at byte {}", bad));

  std::string duplicate;
  // One set of keys for each object that is open, innermost last. So {"a":1,"b":{"a":2}} passes,
  // while {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  Json::parser_callback_t cb = nullptr;
  if (options.reject_duplicate_keys) {
    cb = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start:
          keys.emplace_back();
          break;
        case Json::parse_event_t::object_end:
          if (!keys.empty()) keys.pop_back();
          break;
        case Json::parse_event_t::key:
          if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
              duplicate.empty()) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default:
          break;
      }
      // Parsing goes on after a duplicate, so a syntax error further on is reported in its place.
      return true;
    };
  }
  try {
    Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (!duplicate.empty()) return Error(fmt::format("duplicate key \"{}\"", duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

namespace {

// A template because the ordered and the plain JSON type are distinct classes with their own
// value_t. Objects take the default branch.
template <typename J>
std::string describe_any(const J& v) {
  switch (v.type()) {
    case J::value_t::null:
      return "null";
    case J::value_t::boolean:
      return fmt::format("boolean `{}`", v.template get<bool>());
    case J::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<int64_t>());
    case J::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<uint64_t>());
    case J::value_t::number_float:
      return fmt::format("floating point `{}`", v.template get<double>());
    case J::value_t::string:
      // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
      // throw while an error message is being built.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case J::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace

std::string describe_value(const Json& v) { return describe_any(v); }

std::string describe_value(const nlohmann::json& v) { return describe_any(v); }

std::string to_pretty_json(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorril::json
