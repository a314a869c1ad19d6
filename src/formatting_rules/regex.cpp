/*
 * Compiles, caches and applies PCRE2 patterns with limits on the work a search may do.
 * Regex::compile asks a process-wide cache, which calls compile_uncached for a pattern it does not
 * hold; the resulting Regex shares ownership of the compiled code. replace_all and
 * replace_in_place both go through replace_into, which walks the matches and has expand write each
 * replacement, while is_match runs a single search. Searches share one match context for the
 * limits but create their own match data, so threads can use the same pattern at once.
 */
#include "formatting_rules/regex.h"

// Has to come before the header: it makes the generic pcre2_ names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "core/json_io.h"

namespace quorril::formatting {

// Sole owner of the code, passed around by shared_ptr: a pattern evicted from the cache lives on
// while a Regex still uses it.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

namespace {

// UTF and UCP make matching work on characters and give \w, \d and \b their Unicode meaning. With
// DOLLAR_ENDONLY a plain $ does not match before a final newline. \C is refused because it could
// end a match inside a character.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
constexpr size_t kCacheCapacity = 512;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

Result<std::shared_ptr<const Regex::Compiled>> compile_uncached(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto* ccontext = pcre2_compile_context_create(nullptr);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kCompileOptions, &err, &offset, ccontext);
  pcre2_compile_context_free(ccontext);
  if (code == nullptr) {
    if (err == PCRE2_ERROR_PATTERN_TOO_LARGE)
      return Error(
          fmt::format("Compiled regex exceeds size limit of {} bytes.", kCompiledSizeLimit));
    return Error(fmt::format("regex parse error at offset {}: {}", offset, pcre2_message(err)));
  }
  // From here the shared object owns the code, so the size refusal below frees it on return.
  auto compiled = std::make_shared<Regex::Compiled>();
  compiled->code = code;
  size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (size > kCompiledSizeLimit)
    return Error(fmt::format("Compiled regex exceeds size limit of {} bytes.", kCompiledSizeLimit));
  // Machine code for the matcher when the platform has it; the match limit
  // applies to it too, and its stack is bounded (a search that needs more
  // fails, like one that hits a limit).
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const Regex::Compiled>(std::move(compiled));
}

// Least-recently-used cache of compile results (failures included, so a bad
// pattern in the rules is not recompiled on every pass).
class Cache {
 public:
  // Compiles outside the lock, so a slow pattern does not hold up other threads. Two threads may
  // therefore compile the same new pattern.
  Result<std::shared_ptr<const Regex::Compiled>> get(std::string_view pattern) {
    std::string key(pattern);
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) {
        // Splicing moves the entry to the front without invalidating the iterators kept in index_.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    auto result = compile_uncached(pattern);
    std::lock_guard lock(mu_);
    // Another thread may have added the pattern meanwhile; its entry stays, and this caller gets
    // its own equivalent result.
    if (index_.find(key) == index_.end()) {
      order_.emplace_front(key, result);
      index_.emplace(std::move(key), order_.begin());
      if (order_.size() > kCacheCapacity) {
        // The index goes first, because the key it is looked up by lives in the list entry.
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    return result;
  }

 private:
  using Entry = std::pair<std::string, Result<std::shared_ptr<const Regex::Compiled>>>;
  // Guards both containers, which must change together: index_ holds an iterator into order_ for
  // each entry.
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

Cache& cache() {
  static Cache c;
  return c;
}

struct MatchContext {
  pcre2_match_context* ctx;
  MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(ctx, kMatchLimit);
    pcre2_set_depth_limit(ctx, kDepthLimit);
    pcre2_set_heap_limit(ctx, kHeapLimitKiB);
  }
  ~MatchContext() { pcre2_match_context_free(ctx); }
};

const MatchContext& match_context() {
  static const MatchContext m;  // read-only once built: shared by all threads
  return m;
}

// Receives the match offsets, with room for the whole match and each group of the pattern.
// Matching writes to it, so it cannot be shared between concurrent searches.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

// Counts the byte at i plus the continuation bytes (10xxxxxx) after it, so é, C3 A9, gives 2. i
// must be the start of a character.
size_t char_len_at(std::string_view s, size_t i) {
  size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

// Writes the template with $n, ${n} and ${name} replaced by the groups and $$ by a dollar sign. A
// group that does not exist or took no part in the match gives nothing; a $ before anything else
// is kept.
void expand(std::string& out, std::string_view tmpl, const pcre2_code* code,
            std::string_view subject, const PCRE2_SIZE* ov, uint32_t pairs) {
  auto group = [&](int n) {
    if (n < 0 || static_cast<uint32_t>(n) >= pairs) return;
    PCRE2_SIZE s = ov[2 * n], e = ov[2 * n + 1];
    if (s == PCRE2_UNSET || e < s) return;
    out.append(subject.substr(s, e - s));
  };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c != '$' || i + 1 >= tmpl.size()) {
      out.push_back(c);
      continue;
    }
    char n = tmpl[i + 1];
    if (n == '$') {
      out.push_back('$');
      ++i;
    } else if (n >= '0' && n <= '9') {
      size_t j = i + 1;
      long long number = 0;
      // Takes all the digits that follow, so $10 means group 10; ${1}0 is group 1 and a zero. The
      // cap keeps the number below a million, which fits an int and exceeds any group count.
      while (j < tmpl.size() && tmpl[j] >= '0' && tmpl[j] <= '9') {
        if (number < 100000) number = number * 10 + (tmpl[j] - '0');
        ++j;
      }
      group(static_cast<int>(number));
      i = j - 1;
    } else if (n == '{') {
      auto close = tmpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace the dollar is literal, and the rest follows as ordinary text.
        out.push_back('$');
        continue;
      }
      std::string name(tmpl.substr(i + 2, close - i - 2));
      bool digits = !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
      if (digits) {
        group(name.size() > 6 ? -1 : std::stoi(name));
      } else if (!name.empty()) {
        int num =
            pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        if (num > 0) group(num);
      }
      i = close;
    } else {
      out.push_back('$');
    }
  }
}

// Every match of `code` in `text` replaced, into `out` (left empty when
// nothing matched).
enum class Replaced { Failed, NoMatch, Some };
Replaced replace_into(const pcre2_code* code, std::string_view text, std::string_view replacement,
                      bool text_is_valid, std::string& out) {
  // The search runs with PCRE2_NO_UTF_CHECK, whose behaviour on invalid UTF-8 is undefined. A
  // caller passing text_is_valid as true takes on that guarantee.
  if (!text_is_valid && !json::is_valid_utf8(text)) return Replaced::Failed;
  MatchData data(code);
  if (data.md == nullptr) return Replaced::Failed;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t pos = 0, copied = 0;
  size_t last_end = SIZE_MAX;
  bool changed = false;
  while (pos <= text.size()) {
    int rc = pcre2_match(code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, data.md,
                         match_context().ctx);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return Replaced::Failed;  // a limit, or another matcher failure
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    size_t s = ov[0], e = ov[1];
    if (e < s || s < copied) return Replaced::Failed;  // \K tricks: refuse rather than guess
    // An empty match right where the last one ended is passed over. Replacing a* by "-" in "baac"
    // gives "-b-c-": the empty match after "aa" is dropped, the one at the end counts.
    if (s == e && s == last_end) {
      if (s >= text.size()) break;
      pos = s + char_len_at(text, s);
      continue;
    }
    if (!changed) out.reserve(text.size() + replacement.size());
    out.append(text.substr(copied, s - copied));
    expand(out, replacement, code, text, ov, pcre2_get_ovector_count(data.md));
    copied = e;
    last_end = e;
    changed = true;
    // Searching again from the same place would find the same empty match forever. The character
    // stepped over is not lost: `copied` stays before it, so the next append includes it.
    if (s == e) {
      if (e >= text.size()) break;
      pos = e + char_len_at(text, e);
    } else {
      pos = e;
    }
  }
  if (!changed) return Replaced::NoMatch;
  out.append(text.substr(copied));
  return Replaced::Some;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
  auto compiled = cache().get(pattern);
  if (!compiled) return std::move(compiled).error();
  return Regex(std::move(*compiled));
}

std::optional<std::string> Regex::replace_all(std::string_view text, std::string_view replacement,
                                              bool text_is_valid, bool* changed_out) const {
  if (changed_out) *changed_out = false;
  std::string out;
  switch (replace_into(c_->code, text, replacement, text_is_valid, out)) {
    case Replaced::Failed:
      return std::nullopt;
    case Replaced::NoMatch:
      return std::string(text);
    case Replaced::Some:
      break;
  }
  if (changed_out) *changed_out = out != text;  // a replacement may give back what it matched
  return out;
}

// False covers a failed search, no match and an unchanged result alike; in each case `text` is
// left as it was.
bool Regex::replace_in_place(std::string& text, std::string_view replacement,
                             bool text_is_valid) const {
  std::string out;
  if (replace_into(c_->code, text, replacement, text_is_valid, out) != Replaced::Some) return false;
  if (out == text) return false;  // a replacement may give back what it matched
  text.swap(out);
  return true;
}

// A search stopped by a limit counts as no match.
bool Regex::is_match(std::string_view text) const {
  if (!json::is_valid_utf8(text)) return false;
  MatchData data(c_->code);
  int rc = pcre2_match(c_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                       PCRE2_NO_UTF_CHECK, data.md, match_context().ctx);
  return rc >= 0;
}

// Puts a backslash before ASCII punctuation and space, which PCRE2 then reads literally. Bytes
// from 0x80 up stay bare, since a backslash between them would break a multi-byte character.
std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || u < 0x20 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z');
    if (!plain) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The result lands in the cache, so a later compile of the same pattern can reuse it.
Result<void> validate_regex(std::string_view pattern) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) return std::move(compiled).error();
  return ok();
}

}  // namespace quorril::formatting
