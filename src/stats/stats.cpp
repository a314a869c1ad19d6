/*
 * Keeps running dictation totals in a JSON file and derives the displayed figures from them. A
 * dictation is folded in by loading the record, applying the update rule in memory and saving it,
 * all under one lock; reading the figures takes the same lock because it may have to start a new
 * window and save that. Parsing is strict, so a damaged record becomes an error and not silent
 * zeros. The speed sums and the audio total run on forever, while the word count restarts with
 * each 30-day window.
 */
#include "stats/stats.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/fs.h"
#include "core/log.h"
#include "core/record_file.h"

namespace quorril::stats {
namespace stdfs = std::filesystem;

namespace {

constexpr const char* kTarget = "quorril_lib::stats";
// The order is part of the format: read_field switches on these indices, and the array form of the
// record stores its values in this order.
constexpr const char* kFields[] = {"wpm_sum", "wpm_count", "words_this_month",
                                   "last_reset_timestamp", "total_audio_bytes"};

// Held by every load-change-save of the totals (one per application
// context).
struct StatsLock {
  std::mutex mu;
};

std::mutex& stats_lock(const AppHandle& app) { return app.state().obtain<StatsLock>()->mu; }

// The default branch covers signed and unsigned integers alike; the phrases are worded to fit into
// invalid_type's message.
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_float:
      return "a floating point number";
    default:
      return "an integer";
  }
}

Error invalid_type(const Json& v, const char* expected) {
  return Error(fmt::format("invalid type: {}, expected {}", kind_of(v), expected));
}

// Integers are accepted too, so a stored 120 reads as 120.0.
Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  double d = v.get<double>();
  if (!std::isfinite(d)) return Error("invalid value: number out of range, expected f64");
  return d;
}

Result<uint64_t> read_u64(const Json& v) {
  // Unsigned has to be tested first, since is_number_integer is true for both kinds. What reaches
  // the next test from parsed text is negative, such as -5, and gets the range error; 3.0 is a
  // float and gets the type error.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    return Error(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  }
  return invalid_type(v, "u64");
}

Result<int64_t> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Above 9223372036854775807 the cast below would no longer keep the value, so it is refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Error(fmt::format("invalid value: integer `{}`, expected i64", u));
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return invalid_type(v, "i64");
}

// Reads the value of field `index` into `s`.
Result<void> read_field(AggregatedStats& s, int index, const Json& v) {
  auto fail = [&](Error e) { return Error(fmt::format("{}: {}", kFields[index], e.message())); };
  switch (index) {
    case 0: {
      auto r = read_f64(v);
      if (!r) return fail(r.error());
      s.wpm_sum = *r;
      return {};
    }
    case 3: {
      auto r = read_i64(v);
      if (!r) return fail(r.error());
      s.last_reset_timestamp = *r;
      return {};
    }
    default: {
      auto r = read_u64(v);
      if (!r) return fail(r.error());
      (index == 1 ? s.wpm_count : index == 2 ? s.words_this_month : s.total_audio_bytes) = *r;
      return {};
    }
  }
}

// Accepts the record as an object or as an array of exactly five values. In an object the two wpm
// fields may be absent and stay 0, the other three are required, and unknown keys are ignored.
Result<AggregatedStats> read_stats(const Json& v) {
  AggregatedStats s;
  if (v.is_array()) {
    if (v.size() != 5) {
      return Error(fmt::format("invalid length {}, expected struct AggregatedStats with 5 elements",
                               v.size()));
    }
    for (int i = 0; i < 5; ++i) {
      if (auto r = read_field(s, i, v[static_cast<size_t>(i)]); !r) return std::move(r).error();
    }
    return s;
  }
  if (!v.is_object()) return invalid_type(v, "struct AggregatedStats");
  for (int i = 0; i < 5; ++i) {
    auto it = v.find(kFields[i]);
    if (it == v.end()) {
      if (i < 2) continue;
      return Error(fmt::format("missing field `{}`", kFields[i]));
    }
    if (auto r = read_field(s, i, *it); !r) return std::move(r).error();
  }
  return s;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
uint32_t next_code_point(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and the first bits. For C3 A9, len is 2 and cp starts as 3; the
  // next byte adds 0x29, giving (3 << 6) | 0x29 = 0xE9.
  size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  size_t k = 1;
  // The size test stops a sequence cut off by the end of the text. k starts at 1, so `i` moves
  // forward on every call and count_words terminates.
  for (; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += k;
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Counts the steps from space to non-space, so runs of spaces and spaces at either end add
// nothing: " hi  there " gives 2.
uint64_t count_words(std::string_view text) {
  uint64_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    bool space = is_white_space(next_code_point(text, i));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool window_expired(int64_t last_reset, int64_t now) {
  if (last_reset == 0) return true;
  int64_t elapsed;
  // An overflow means the window began further back than any int64 can say.
  if (__builtin_sub_overflow(now, last_reset, &elapsed)) return true;
  // Exactly 2,592,000 seconds counts as expired. A clock set back makes elapsed negative, which
  // keeps the window.
  return elapsed >= kWindowSeconds;
}

void apply_dictation(AggregatedStats& s, const DictationMeasure& m, int64_t now) {
  if (m.duration_seconds > 0 && m.words != 0) {
    double minutes = m.duration_seconds / 60.0;
    // A tiny positive duration can round to 0 when divided by 60, and the division below would
    // then be by zero.
    if (minutes > 0) {
      // Each dictation adds one rate: 30 words in 15 seconds are 0.25 minutes, so 120 is added to
      // the sum and 1 to the count.
      double sum = s.wpm_sum + static_cast<double>(m.words) / minutes;
      // A rate that would make the sum unreadable is left out.
      if (std::isfinite(sum)) {
        s.wpm_sum = sum;
        s.wpm_count = saturating_add(s.wpm_count, 1);
      }
    }
  }
  if (window_expired(s.last_reset_timestamp, now)) {
    s.last_reset_timestamp = now;
    // The new window opens with this dictation's words, not with 0, or they would be lost.
    s.words_this_month = m.words;
  } else {
    s.words_this_month = saturating_add(s.words_this_month, m.words);
  }
  s.total_audio_bytes = saturating_add(s.total_audio_bytes, m.bytes);
}

UsageStats usage_from(const AggregatedStats& s) {
  UsageStats u;
  // The mean of the per-dictation rates, not weighted by length: rates of 60 and 120 give 90
  // however long each one took.
  double wpm = s.wpm_count != 0 ? s.wpm_sum / static_cast<double>(s.wpm_count) : 0.0;
  u.writing_speed_wpm = wpm;
  u.words_current_month = s.words_this_month;
  u.local_audio_mb = static_cast<double>(s.total_audio_bytes) / 1'000'000.0;
  // Compares with 40 words a minute, which is 0.025 minutes a word. At 80 wpm and 1000 words,
  // (0.025 - 0.0125) * 1000 * 60 gives 750 seconds. At 40 or below the result is 0, never
  // negative.
  u.time_saved_seconds =
      wpm > 40.0 ? ((-1.0 / wpm) + 0.025) * static_cast<double>(s.words_this_month) * 60.0 : 0.0;
  return u;
}

Json usage_to_json(const UsageStats& u) {
  Json j = Json::object();
  j["writing_speed_wpm"] = u.writing_speed_wpm;
  j["words_current_month"] = u.words_current_month;
  j["local_audio_mb"] = u.local_audio_mb;
  j["time_saved_seconds"] = u.time_saved_seconds;
  return j;
}

std::string stats_to_pretty(const AggregatedStats& s) {
  Json j = Json::object();
  // JSON has no infinity or NaN. A null written here would be rejected by read_f64; save_stats
  // refuses such a record before it gets this far.
  j["wpm_sum"] = std::isfinite(s.wpm_sum) ? Json(s.wpm_sum) : Json(nullptr);
  j["wpm_count"] = s.wpm_count;
  j["words_this_month"] = s.words_this_month;
  j["last_reset_timestamp"] = s.last_reset_timestamp;
  j["total_audio_bytes"] = s.total_audio_bytes;
  return json::to_pretty_json(j);
}

Result<AggregatedStats> parse_stats(std::string_view text) {
  auto parsed = json::parse_json_strict(text, {.reject_duplicate_keys = true});
  if (!parsed) return std::move(parsed).error();
  return read_stats(*parsed);
}

Result<stdfs::path> stats_file_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).error();
  if (auto made = fs::create_dir_all(*dir); !made) return std::move(made).error();
  return *dir / "stats_aggregated.json";
}

// stats_aggregated.json; a file that does not parse is moved aside before a
// save replaces it.
namespace {
fs::RecordFile stats_file(const stdfs::path& path) {
  return fs::RecordFile(
      path, [](const std::string& text) { return parse_stats(text).ok(); }, kTarget);
}
}  // namespace

Result<AggregatedStats> load_stats(const AppHandle& app) {
  auto path = stats_file_path(app);
  if (!path) return std::move(path).error();
  auto text = stats_file(*path).read();
  if (!text) return std::move(text).error();
  // Only an absent file starts from zeros; a read or parse failure is passed on, so it is not
  // mistaken for a first run.
  if (!text->has_value()) return AggregatedStats{};
  return parse_stats(**text);
}

Result<void> save_stats(const AppHandle& app, const AggregatedStats& stats) {
  if (!std::isfinite(stats.wpm_sum)) {
    return Error("Refusing to save statistics: wpm_sum is not a finite number");
  }
  auto path = stats_file_path(app);
  if (!path) return std::move(path).error();
  // The time serves just to name a file moved aside, so a failing clock falls back to 0 instead of
  // blocking the save.
  return stats_file(*path).save(stats_to_pretty(stats), app.unix_seconds().value_or(0));
}

Result<void> record_dictation(const AppHandle& app, const DictationMeasure& m) {
  {
    std::lock_guard lock(stats_lock(app));
    auto stats = load_stats(app);
    if (!stats) return std::move(stats).error();
    auto now = app.unix_seconds();
    if (!now) return std::move(now).error();
    apply_dictation(*stats, m, *now);
    if (auto saved = save_stats(app, *stats); !saved) return saved;
  }
  // Sent after the lock is released: a handler that calls get_usage_stats on this thread would
  // otherwise block on a mutex already held. An error here comes after the totals were saved.
  return app.events()->emit_all("stats_updated", nullptr);
}

Result<UsageStats> get_usage_stats(const AppHandle& app) {
  std::lock_guard lock(stats_lock(app));
  auto stats = load_stats(app);
  if (!stats) return std::move(stats).error();
  auto now = app.unix_seconds();
  if (!now) return std::move(now).error();
  // A first run has timestamp 0 and so also counts as expired, which writes a fresh record. While
  // the window is open, nothing is written.
  if (window_expired(stats->last_reset_timestamp, *now)) {
    stats->words_this_month = 0;
    stats->last_reset_timestamp = *now;
    if (auto saved = save_stats(app, *stats); !saved) return std::move(saved).error();
  }
  return usage_from(*stats);
}

}  // namespace quorril::stats
