/*
 * Checks dictation statistics from the JSON file on disk up to the figures shown to the user. The
 * fixture pins the app's clock to a fixed second and works in a temporary directory, so tests can
 * plant a file, call the code and compare what is stored. They cover the file layout, the strict
 * reader, the 30-day word window, the speed and time-saved sums, and the counters at their limits.
 * Saving and loading go through the app handle, while the update rule and the figures are also
 * tried directly on a struct.
 */
#include "stats/stats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "core/fs.h"

namespace quorril::stats {
namespace {
namespace stdfs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000;

// Members are initialised in the order they are declared, so dir has to come before the handle and
// the paths built from it.
class Stats : public ::testing::Test {
 protected:
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
  stdfs::path data = dir.path() / "app_data";
  stdfs::path file = data / "stats_aggregated.json";

  void SetUp() override { at(kNow); }
  void at(int64_t seconds) {
    app.manual_clock()->set_system_time(
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  // Plants raw text, valid or not, without going through save_stats. The directory is created
  // first because a fresh install has none. A failed assertion leaves this helper only, not the
  // calling test.
  void put(std::string_view text) {
    ASSERT_TRUE(fs::create_dir_all(data).ok());
    ASSERT_TRUE(fs::write_file_atomic(file, text).ok());
  }
  // A missing file gives a marker text, so a comparison fails with a readable message.
  std::string on_disk() { return fs::read_file(file).value_or("<missing>"); }
};

TEST_F(Stats, FileMatchesGoldenLayout) {
  // The values are the speed sum, the number of speeds in it, the words in the window, the
  // window's start and the audio bytes.
  AggregatedStats s{403.2, 3, 125, 120, 960};
  ASSERT_TRUE(save_stats(app, s).ok());
  // The comparison is byte for byte, and the relative path needs the test to run from the
  // directory that holds golden.
  EXPECT_EQ(on_disk(), *fs::read_file("golden/example.json"));
  EXPECT_EQ(*load_stats(app), s);

  ASSERT_TRUE(save_stats(app, AggregatedStats{0.0, 0, 0, -5, 0}).ok());
  // A whole-number sum keeps its decimal point in the file, and the timestamp may be negative.
  EXPECT_NE(on_disk().find("\"wpm_sum\": 0.0,"), std::string::npos) << on_disk();
  EXPECT_NE(on_disk().find("\"last_reset_timestamp\": -5,"), std::string::npos);
}

TEST_F(Stats, FirstQueryOnAFreshInstallStartsTheWindow) {
  auto usage = get_usage_stats(app);
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->writing_speed_wpm, 0.0);
  EXPECT_EQ(usage->words_current_month, 0u);
  EXPECT_EQ(usage->local_audio_mb, 0.0);
  EXPECT_EQ(usage->time_saved_seconds, 0.0);
  // The query itself creates the file and starts the window at the current time, although nothing
  // has been dictated.
  EXPECT_EQ(*load_stats(app), (AggregatedStats{0.0, 0, 0, kNow, 0}));
}

TEST_F(Stats, ReaderTable) {
  struct Case {
    const char* text;
    std::optional<AggregatedStats> expected;  // nothing: an error naming `message`
    const char* message;
  };
  // The two wpm fields may be absent and then count as zero, unknown keys are ignored, and a plain
  // array is read in field order. Integers are strict: 1.0 and -1 are refused as word counts, and
  // 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {R"({"words_this_month":1,"last_reset_timestamp":2,"total_audio_bytes":3})",
       AggregatedStats{0.0, 0, 1, 2, 3}, ""},
      {R"({"wpm_sum":7,"wpm_count":1,"words_this_month":1,"last_reset_timestamp":-2,"total_audio_bytes":3,"x":0})",
       AggregatedStats{7.0, 1, 1, -2, 3}, ""},
      {R"([1.5, 1, 2, 3, 4])", AggregatedStats{1.5, 1, 2, 3, 4}, ""},
      {R"({"wpm_sum":1,"last_reset_timestamp":2,"total_audio_bytes":3})", std::nullopt,
       "missing field `words_this_month`"},
      {"", std::nullopt, "parse error"},
      {R"({"wpm_sum":null,"words_this_month":1,"last_reset_timestamp":2,"total_audio_bytes":3})",
       std::nullopt, "expected f64"},
      {R"({"wpm_sum":1e999,"words_this_month":1,"last_reset_timestamp":2,"total_audio_bytes":3})",
       std::nullopt, "overflow"},
      {R"({"words_this_month":1.0,"last_reset_timestamp":2,"total_audio_bytes":3})", std::nullopt,
       "expected u64"},
      {R"({"words_this_month":-1,"last_reset_timestamp":2,"total_audio_bytes":3})", std::nullopt,
       "expected u64"},
      {R"({"words_this_month":1,"last_reset_timestamp":9223372036854775808,"total_audio_bytes":3})",
       std::nullopt, "expected i64"},
      {R"({"words_this_month":1,"words_this_month":1,"last_reset_timestamp":2,"total_audio_bytes":3})",
       std::nullopt, "duplicate key"},
      {R"([1, 2, 3, 4])", std::nullopt, "struct AggregatedStats with 5 elements"},
      {R"("stats")", std::nullopt, "expected struct AggregatedStats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto loaded = load_stats(app);
    if (c.expected) {
      ASSERT_TRUE(loaded.ok()) << loaded.error().full();
      EXPECT_EQ(*loaded, *c.expected);
    } else {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().full().find(c.message), std::string::npos) << loaded.error().full();
      // Neither the query nor a new dictation may go on from a file that cannot be read, because
      // saving would then replace it with fresh counts.
      EXPECT_FALSE(get_usage_stats(app).ok());
      EXPECT_FALSE(record_dictation(app, {3, 1.0, 10}).ok());
      EXPECT_EQ(on_disk(), c.text) << "a damaged file is left unchanged";
    }
  }
}

TEST_F(Stats, SaveMovesADamagedFileAside) {
  put("{broken");
  ASSERT_TRUE(save_stats(app, AggregatedStats{}).ok());
  // The suffix is the clock's current second, so the damaged text stays available next to the new
  // file.
  EXPECT_EQ(*fs::read_file(data / fmt::format("stats_aggregated.json.corrupt-{}", kNow)),
            "{broken");
}

TEST_F(Stats, WindowRollsAfterThirtyDaysWithCheckedArithmetic) {
  struct Case {
    int64_t last_reset;
    int64_t now;
    bool expired;
  };
  // The window is 30 × 86,400 = 2,592,000 seconds and ends exactly on that second. Subtracting the
  // smallest timestamp from kNow would overflow, and that counts as expired; a start in the future
  // does not.
  const Case cases[] = {
      {0, kNow, true},
      {kNow - 2'591'999, kNow, false},
      {kNow - 2'592'000, kNow, true},
      {kNow + 10'000'000, kNow, false},  // clock turned back
      {std::numeric_limits<int64_t>::min(), kNow, true},
      {std::numeric_limits<int64_t>::max(), 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_expired(c.last_reset, c.now), c.expired) << c.last_reset << " " << c.now;
  }

  // The query resets an expired window to zero; the dictation to its words.
  put(fmt::format(R"({{"words_this_month":9,"last_reset_timestamp":{},"total_audio_bytes":0}})",
                  kNow - 2'592'000));
  EXPECT_EQ(get_usage_stats(app)->words_current_month, 0u);
  // The reset is saved as well, so the new window starts at this query.
  EXPECT_EQ(load_stats(app)->last_reset_timestamp, kNow);
  AggregatedStats s{0.0, 0, 9, kNow - 2'592'000, 0};
  // The old 9 words are dropped before the 4 new ones are added, giving 4 and not 13.
  apply_dictation(s, {4, 0.0, 0}, kNow);
  EXPECT_EQ(s.words_this_month, 4u);
  EXPECT_EQ(s.last_reset_timestamp, kNow);
  // One second before the new window ends, the words still add up: 4 + 3 = 7.
  apply_dictation(s, {3, 0.0, 0}, kNow + 2'591'999);
  EXPECT_EQ(s.words_this_month, 7u);
}

TEST_F(Stats, UpdateRuleAndFigures) {
  AggregatedStats s{};
  s.last_reset_timestamp = kNow;
  apply_dictation(s, {42, 12.5, 1'500'000}, kNow);
  // 42 words in 12.5 s make 42 × 60 / 12.5 = 201.6 words per minute.
  EXPECT_DOUBLE_EQ(s.wpm_sum, 201.6);
  EXPECT_EQ(s.wpm_count, 1u);
  // A megabyte is 1,000,000 bytes here, not 1,048,576.
  EXPECT_EQ(usage_from(s).local_audio_mb, 1.5);

  // A recording that could not be measured counts its words only.
  apply_dictation(s, {5, 0.0, 0}, kNow);
  EXPECT_EQ(s.wpm_count, 1u);
  EXPECT_EQ(s.words_this_month, 47u);
  EXPECT_EQ(s.total_audio_bytes, 1'500'000u);

  // The average is 300 / 2 = 150 wpm. Typing 1,000 words at 40 wpm takes 1,500 s and speaking them
  // takes 400 s, so 1,100 s are saved.
  EXPECT_EQ(usage_from({300.0, 2, 1000, kNow, 0}).time_saved_seconds, 1100.0);
  EXPECT_EQ(usage_from({300.0, 2, 1000, kNow, 0}).writing_speed_wpm, 150.0);
  EXPECT_EQ(usage_from({80.0, 2, 1000, kNow, 0}).time_saved_seconds, 0.0) << "exactly 40 wpm";
}

TEST_F(Stats, NonFiniteValuesAreNeverWrittenAndCountersSaturate) {
  ASSERT_TRUE(save_stats(app, AggregatedStats{1.0, 1, 1, 1, 1}).ok());
  std::string before = on_disk();
  // JSON has no notation for infinity or NaN, so the save must fail before it touches the existing
  // file.
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(save_stats(app, AggregatedStats{bad, 1, 1, 1, 1}).ok());
    EXPECT_EQ(on_disk(), before);
  }

  AggregatedStats s{std::numeric_limits<double>::max(), 3, UINT64_MAX, kNow, UINT64_MAX};
  // The rate is 10^6 × 60 / 10^-300 = 6 × 10^307, itself finite, but adding it to the largest
  // double would give infinity. The counters stop at their maximum instead of wrapping to small
  // numbers.
  apply_dictation(s, {1'000'000, 1e-300, 10}, kNow);
  EXPECT_TRUE(std::isfinite(s.wpm_sum));
  EXPECT_EQ(s.wpm_count, 3u) << "a rate that would overflow the sum is left out";
  EXPECT_EQ(s.words_this_month, UINT64_MAX);
  EXPECT_EQ(s.total_audio_bytes, UINT64_MAX);
}

TEST_F(Stats, RecordDictationSavesThenEmits) {
  ASSERT_TRUE(record_dictation(app, {10, 6.0, 500}).ok());
  // 10 words in 6 seconds are 100 wpm.
  EXPECT_EQ(*load_stats(app), (AggregatedStats{100.0, 1, 10, kNow, 500}));
  EXPECT_EQ(app.recorded_events()->count("stats_updated"), 1u);

  // A clock before 1970 makes both calls fail, and the event count stays at one because the event
  // follows a successful save.
  at(-1);
  EXPECT_FALSE(record_dictation(app, {1, 1.0, 1}).ok());
  EXPECT_FALSE(get_usage_stats(app).ok());
  EXPECT_EQ(app.recorded_events()->count("stats_updated"), 1u);
}

TEST(CountWords, RunsOutsideUnicodeWhiteSpace) {
  struct Case {
    const char* text;
    uint64_t words;
  };
  const Case cases[] = {
      {"", 0},
      {"   \t\n", 0},
      {"one", 1},
      {"  two  words ", 2},
      {"a\u00a0b\u3000c\u2028d\u0085e", 5},
      {"zero\u200bwidth", 1},  // U+200B is not white space
      {"caf\u00e9 cr\u00e8me", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text;
}

}  // namespace
}  // namespace quorril::stats
