// Usage statistics: running totals over all dictations in
// stats_aggregated.json, and the four figures the user interface shows.
//
// Every load-change-save of the file holds the stats lock, so the update
// after a dictation and the window reset of get_usage_stats never lose each
// other's change. Counters saturate instead of wrapping, time differences are
// computed with overflow checks, and a value that is not finite is never
// written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/json_io.h"
#include "core/result.h"

namespace quorril::stats {

using Json = json::Json;

struct AggregatedStats {
  double wpm_sum = 0.0;
  uint64_t wpm_count = 0;
  uint64_t words_this_month = 0;
  int64_t last_reset_timestamp = 0;  // start of the 30-day window; 0: none yet
  uint64_t total_audio_bytes = 0;

  bool operator==(const AggregatedStats&) const = default;
};

struct UsageStats {
  double writing_speed_wpm = 0.0;
  uint64_t words_current_month = 0;
  double local_audio_mb = 0.0;
  double time_saved_seconds = 0.0;
};

inline constexpr int64_t kWindowSeconds = 2'592'000;  // 30 days

// One finished dictation, as the recording pipeline measures it.
struct DictationMeasure {
  uint64_t words = 0;           // count_words() of the final text
  double duration_seconds = 0;  // frames / sample rate; 0 when unknown
  uint64_t bytes = 0;           // size of the WAV file; 0 when unknown
};

// Maximal runs of characters outside Unicode's White_Space set.
uint64_t count_words(std::string_view text);

// Whether the window that began at `last_reset` has run out at `now` (also
// when no window has begun).
bool window_expired(int64_t last_reset, int64_t now);

// The update rule of one dictation, applied to `stats` in memory.
void apply_dictation(AggregatedStats& stats, const DictationMeasure& m, int64_t now);

// The figures for `stats` (after any window reset).
UsageStats usage_from(const AggregatedStats& stats);
Json usage_to_json(const UsageStats& usage);

std::string stats_to_pretty(const AggregatedStats& stats);
Result<AggregatedStats> parse_stats(std::string_view text);

// The path of stats_aggregated.json; creates the application data directory.
Result<std::filesystem::path> stats_file_path(const AppHandle& app);
// A missing file is the all-zero record; a damaged one is an error.
Result<AggregatedStats> load_stats(const AppHandle& app);
// Writes the record atomically; refuses a non-finite wpm_sum. A file that
// exists but does not parse is moved aside to
// "stats_aggregated.json.corrupt-<unix seconds>" first.
Result<void> save_stats(const AppHandle& app, const AggregatedStats& stats);

// Load, apply_dictation, save under the stats lock, then "stats_updated".
// The pipeline calls it once per dictation whose final text is not blank.
Result<void> record_dictation(const AppHandle& app, const DictationMeasure& m);

// The command: starts a new window when the old one ran out (saving it),
// then computes the figures.
Result<UsageStats> get_usage_stats(const AppHandle& app);

}  // namespace quorril::stats
