/*
 * Tests level filtering, per-target limits, level names and the file sink of the logger. Levels,
 * limits and sinks belong to the whole process, so each test sets the level it relies on and
 * removes the limits or sinks it added.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/fs.h"

namespace quorril::log {
namespace {

// Holds a pointer so that copies made on the way to the formatter still count in the same integer.
struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace quorril::log

// The specialization belongs to namespace fmt and must be declared before its first use, so the
// enclosing namespaces are closed above and reopened below.
template <>
struct fmt::formatter<quorril::log::Expensive> : fmt::formatter<int> {
  auto format(const quorril::log::Expensive& e, format_context& ctx) const {
    ++*e.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace quorril::log {
namespace {

TEST(Log, DisabledLevelIsNeverFormatted) {
  set_max_level(Level::Info);
  Capture capture;
  int formatted = 0;
  QLOG_DEBUG("quorril_lib::test", "{}", Expensive{&formatted});
  QLOG_INFO("quorril_lib::test", "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(capture.lines().size(), 1u);
}

// "ort::session::x" matches both limits and the longer one, Debug, wins. "quorril_lib::engine"
// matches neither and falls back to the global Trace level.
TEST(Log, TargetLimitsUseTheLongestPrefix) {
  set_max_level(Level::Trace);
  set_target_limit("ort", Level::Warn);
  set_target_limit("ort::session", Level::Debug);
  EXPECT_FALSE(enabled(Level::Info, "ort"));
  EXPECT_TRUE(enabled(Level::Debug, "ort::session::x"));
  EXPECT_TRUE(enabled(Level::Trace, "quorril_lib::engine"));
  // Limits left in place would carry over into later tests in the same process.
  clear_target_limits();
  set_max_level(Level::Info);
}

TEST(Log, ParsesTheSettingNames) {
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  EXPECT_EQ(parse_level("trace"), Level::Trace);
  EXPECT_FALSE(parse_level("WARN"));
  EXPECT_FALSE(parse_level("verbose"));
}

// The file is read while the program runs: an info record is in it at once,
// and records written from many threads arrive as whole lines.
TEST(Log, FileRecordsArriveAtOnceAndWhole) {
  set_max_level(Level::Info);
  fs::TempDir dir;
  const auto path = dir.path() / "quorril.log";
  ASSERT_TRUE(add_file_sink(path));
  auto read = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  QLOG_INFO("quorril_lib::test", "first record");
  // Read while the sink is still open, so a record held back in a buffer would fail here.
  EXPECT_NE(read().find("first record\n"), std::string::npos);

  // Long records make it likely that interleaved or split writes would show up as broken lines.
  const std::string long_text(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) QLOG_INFO("quorril_lib::test", "{} {}", t, long_text);
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read();
  // Drops the sink before the temporary directory goes out of scope.
  clear_sinks();
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  int records = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("first record") != std::string::npos) continue;
    ++records;
    // Compares the tail, since a prefix precedes the text. On a line shorter than 3000 characters
    // the subtraction wraps and substr throws, which also fails the test.
    EXPECT_EQ(line.substr(line.size() - long_text.size()), long_text);
  }
  EXPECT_EQ(records, 200);
}

}  // namespace
}  // namespace quorril::log
