/*
 * Runs the voice gate on generated sound and a clock moved by hand, so results do not depend on
 * real time. Gate turns a duration and a loudness into blocks and advances its clock by each
 * block's length before handing the block over. What the gate sends waits in a channel until
 * collect() drains it into segment lengths and a keep-alive count, so a test must collect before
 * it looks at those. A capture in progress is read from the vad or from the shared snapshot
 * instead.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "wake_word/vad.h"

namespace quorril::wake_word {
namespace {

using namespace std::chrono_literals;

// Feeds a 16 kHz mono signal on a clock of
// its own, collecting what the gate sends. Blocks of 544 samples (34 ms) are
// each evaluated.
class Gate {
 public:
  Gate()
      : snapshot(std::make_shared<CaptureSnapshot>()),
        channel(std::make_shared<VadChannel>()),
        vad(16000, snapshot, channel, now) {}
  // `seconds` of a sine of amplitude `amp` (0: silence with a faint hiss).
  void feed(double seconds, float amp) {
    // The last block may be shorter: 1 s is 16000 samples, or 29 blocks of 544 and one of 224.
    const size_t total = static_cast<size_t>(seconds * 16000);
    for (size_t done = 0; done < total; done += 544) {
      std::vector<float> block(std::min<size_t>(544, total - done));
      for (size_t i = 0; i < block.size(); ++i) {
        // The sample counter runs on across calls, so the sine continues without a jump in phase.
        const double t = static_cast<double>(n++) / 16000.0;
        block[i] = amp > 0 ? amp * static_cast<float>(std::sin(2 * M_PI * 440 * t))
                           : 0.001f * static_cast<float>(std::sin(2 * M_PI * 3000 * t));
      }
      now += std::chrono::microseconds(block.size() * 1'000'000 / 16000);
      vad.process_chunk(block, 1, now);
    }
  }
  void collect() {
    // The zero timeout takes what is already queued and stops at the first empty read.
    while (auto m = channel->receive_for(0ms)) {
      if (auto* s = std::get_if<Segment>(&*m)) {
        segments.push_back(s->samples.size());
      } else {
        ++keep_alives;
      }
    }
  }

  // This, the snapshot and the channel must stay declared ahead of vad, whose initializer reads
  // them.
  WakeWordVad::Clock::time_point now{};
  uint64_t n = 0;
  std::shared_ptr<CaptureSnapshot> snapshot;
  std::shared_ptr<VadChannel> channel;
  WakeWordVad vad;
  std::vector<size_t> segments;
  int keep_alives = 0;
};

TEST(WakeWordVad, Sizes) {
  struct Case {
    uint32_t rate;
    VadSizes sizes;
  } cases[] = {{16000, {32000, 16000, 6400}},
               {44100, {88200, 44100, 17640}},
               {48000, {96000, 48000, 19200}},
               {1, {2, 1, 0}},
               {0, {0, 0, 0}}};
  for (const auto& c : cases) {
    auto s = vad_sizes(c.rate);
    EXPECT_EQ(s.max_capture, c.sizes.max_capture) << c.rate;
    EXPECT_EQ(s.cut_keep, c.sizes.cut_keep) << c.rate;
    EXPECT_EQ(s.pre_roll_len, c.sizes.pre_roll_len) << c.rate;
  }
}

TEST(WakeWordVad, ThresholdsAndConversion) {
  // The three cases fit one rule: five times the floor, held between 0.004 and 0.08, with the
  // second value at 0.6 of the first. Here 0.1 is capped at 0.08.
  EXPECT_EQ(vad_thresholds(0.02f), (std::pair<float, float>{0.08f, 0.048f}));
  EXPECT_EQ(vad_thresholds(0.0001f), (std::pair<float, float>{0.004f, 0.0024f}));
  auto t = vad_thresholds(0.003f);
  EXPECT_FLOAT_EQ(t.first, 0.015f);
  EXPECT_FLOAT_EQ(t.second, 0.009f);
  const int16_t in[] = {32767, -32768, 0};
  auto out = i16_to_f32(in);
  EXPECT_EQ(out[0], 1.0f);
  // Scaling by 32767 makes the largest positive sample exactly 1, so -32768 lands just below -1.
  EXPECT_LT(out[1], -1.0f);
  EXPECT_EQ(out[2], 0.0f);
}

TEST(WakeWordVad, SilenceSendsOnlyKeepAlivesAndLowersTheFloor) {
  Gate g;
  g.feed(7.0, 0);
  g.collect();
  EXPECT_TRUE(g.segments.empty());
  EXPECT_EQ(g.keep_alives, 3);
  EXPECT_LT(g.vad.noise_floor(), 0.003f);
  // The hiss has an RMS of 0.001 / sqrt(2), about 0.0007, so a floor that follows it stays above
  // this bound.
  EXPECT_GT(g.vad.noise_floor(), 0.0006f);
}

TEST(WakeWordVad, ShortClickStartsNoCapture) {
  Gate g;
  g.feed(1.0, 0);
  g.feed(0.034, 0.02f);  // loud for a few evaluations only (the level decays)
  g.feed(1.0, 0);
  g.collect();
  EXPECT_TRUE(g.segments.empty());
  EXPECT_FALSE(g.vad.capturing());
}

TEST(WakeWordVad, WordAfterSilenceGivesOneSegmentWithThePreRoll) {
  Gate g;
  g.feed(1.0, 0);
  g.feed(0.8, 0.3f);
  EXPECT_TRUE(g.vad.capturing());
  {
    // The inner scope gives the lock back before the next feed, during which the gate updates the
    // snapshot.
    std::lock_guard lock(g.snapshot->mu);
    EXPECT_TRUE(g.snapshot->capturing);
    EXPECT_GT(g.snapshot->samples.size(), 6400u);
  }
  g.feed(1.0, 0);
  g.collect();
  ASSERT_EQ(g.segments.size(), 1u);
  // 0.4 s of pre-roll, the rest of the word and about 0.4 s of quiet.
  EXPECT_GT(g.segments[0], static_cast<size_t>(1.4 * 16000));
  // The expected sum is about 0.4 + 0.8 + 0.4 = 1.6 s, with 0.2 s of slack either way.
  EXPECT_LT(g.segments[0], static_cast<size_t>(1.8 * 16000));
  EXPECT_FALSE(g.vad.capturing());
  std::lock_guard lock(g.snapshot->mu);
  EXPECT_FALSE(g.snapshot->capturing);
  EXPECT_TRUE(g.snapshot->samples.empty());
}

TEST(WakeWordVad, LongUtteranceIsCutIntoOneSecondSegments) {
  Gate g;
  g.feed(1.0, 0);
  g.feed(5.0, 0.3f);
  g.collect();
  // With the pre-roll about 5.4 s are captured. Letting 2 s gather and sending the older second
  // gives cuts near 2, 3, 4 and 5 s.
  ASSERT_GE(g.segments.size(), 4u);
  for (size_t s : g.segments) EXPECT_EQ(s, 16000u);
  g.feed(1.0, 0);
  g.collect();
  // The rest sent at the end of the word has no fixed length but stays under the 2 s maximum.
  EXPECT_LT(g.segments.back(), 32000u);
  EXPECT_GT(g.segments.back(), 0u);
}

TEST(WakeWordVad, StereoFramesAreAveragedAndPartialFramesIgnored) {
  Gate g;
  // Opposite channels cancel: a loud stereo block with L = -R is silence.
  std::vector<float> block(1001);
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    block[i] = 0.5f;
    block[i + 1] = -0.5f;
  }
  block[1000] = 1.0f;  // the partial frame
  // 40 blocks of 500 frames last over a second, enough for a loud signal to start a capture.
  for (int i = 0; i < 40; ++i) {
    g.now += 32ms;
    g.vad.process_chunk(block, 2, g.now);
  }
  g.collect();
  EXPECT_FALSE(g.vad.capturing());
  EXPECT_TRUE(g.segments.empty());
}

TEST(WakeWordVad, NonFiniteSamplesCountAsSilenceAndLaterWordsAreHeard) {
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    SCOPED_TRACE(bad);
    Gate g;
    g.feed(1.0, 0);
    std::vector<float> glitch(544, 0.0f);
    glitch[100] = bad;
    g.now += 34ms;
    g.vad.process_chunk(glitch, 1, g.now);
    g.feed(0.5, 0);
    // A NaN taken into a running level would stay there and fail every later comparison, so this
    // word would be missed.
    g.feed(0.8, 0.3f);
    g.feed(1.0, 0);
    g.collect();
    ASSERT_EQ(g.segments.size(), 1u);
  }
}

}  // namespace
}  // namespace quorril::wake_word
