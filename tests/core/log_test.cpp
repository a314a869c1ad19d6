#include "core/log.h"

#include <gtest/gtest.h>

namespace quorril::log {
namespace {

struct Expensive {
  int* formatted;
};

}  // namespace
}  // namespace quorril::log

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

TEST(Log, TargetLimitsUseTheLongestPrefix) {
  set_max_level(Level::Trace);
  set_target_limit("ort", Level::Warn);
  set_target_limit("ort::session", Level::Debug);
  EXPECT_FALSE(enabled(Level::Info, "ort"));
  EXPECT_TRUE(enabled(Level::Debug, "ort::session::x"));
  EXPECT_TRUE(enabled(Level::Trace, "quorril_lib::engine"));
  clear_target_limits();
  set_max_level(Level::Info);
}

TEST(Log, ParsesTheSettingNames) {
  EXPECT_EQ(parse_level("warn"), Level::Warn);
  EXPECT_EQ(parse_level("trace"), Level::Trace);
  EXPECT_FALSE(parse_level("WARN"));
  EXPECT_FALSE(parse_level("verbose"));
}

}  // namespace
}  // namespace quorril::log
