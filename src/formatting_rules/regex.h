// Regular expressions of the formatting rules, on PCRE2 with UTF and Unicode
// properties: \d, \s, \w and (?i) have their Unicode meaning, "$" matches only
// at the very end unless (?m) is given, and both (?P<name>...) and
// (?<name>...) name a group. Every match runs under match, depth and heap
// limits, so no pattern can hold the text stage for long: a search that hits
// a limit is reported as a failure and the caller leaves the text unchanged.
//
// Compiled patterns are kept in a small process-wide cache keyed by the
// pattern text; a compiled pattern is immutable and shared between threads.
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorril::formatting {

// Limits of one search (one call of the matcher).
inline constexpr uint32_t kMatchLimit = 1'000'000;
inline constexpr uint32_t kDepthLimit = 100'000;
inline constexpr uint32_t kHeapLimitKiB = 16 * 1024;
// The largest compiled pattern accepted, in bytes.
inline constexpr size_t kCompiledSizeLimit = 10 * 1024 * 1024;

class Regex {
 public:
  struct Compiled;
  // Compiles `pattern` (cached). Fails with the compiler's description of the
  // error and its offset, or with the size-limit message.
  static Result<Regex> compile(std::string_view pattern);

  // Replaces every non-overlapping match, left to right, by `replacement`
  // read as a template: "$N" and "${N}" insert group N, "${name}" the named
  // group, "$$" one dollar sign; a group that does not exist or did not take
  // part inserts nothing; any other "$" is literal. An empty match right
  // after the previous match is skipped. Nothing when a search fails (a limit
  // was hit, or the text is not valid UTF-8).
  // `text_is_valid` skips the UTF-8 check of a text the caller has checked;
  // `changed`, when given, tells whether any match was replaced.
  std::optional<std::string> replace_all(std::string_view text, std::string_view replacement,
                                         bool text_is_valid = false, bool* changed = nullptr) const;
  // The same on `text` itself: true when it changed; left as it was when
  // nothing matched, a replacement gave back what it matched, or a search
  // failed.
  bool replace_in_place(std::string& text, std::string_view replacement,
                        bool text_is_valid = false) const;

  bool is_match(std::string_view text) const;

 private:
  explicit Regex(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

// `text` with every ASCII character other than letters and digits escaped,
// so that the pattern matches the text literally.
std::string regex_escape(std::string_view text);

// Nothing when `pattern` compiles with the options of the regex rules, else
// the error text.
Result<void> validate_regex(std::string_view pattern);

}  // namespace quorril::formatting
