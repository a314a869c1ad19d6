// The standard chunker: where it cuts, what it hands on, and when it
// publishes preview snapshots.
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/chunking.h"

namespace quorril::audio {
namespace {

constexpr uint32_t kRate = 16000;
// 16000 * 33 / 1000 = 528 samples, with no remainder.
constexpr size_t kBlock = kRate * 33 / 1000;  // the 33 ms cadence

// Drives one chunker by hand, without audio threads or real time. A test feeds levels, calls
// finish for the tail and then collects the chunks with take_all, which also ends the chunker.
struct Rig {
  std::pair<ChunkSender, ChunkReceiver> q = make_chunk_queue();
  std::shared_ptr<SharedPreviewSnapshot> preview;
  // Optional so that take_all can destroy it while the rest of the rig lives on.
  std::optional<StandardChunker> chunker;
  std::vector<AudioChunk> chunks;
  std::vector<std::pair<double, uint64_t>> publications;  // (seconds in chunk, seq)
  double fed_seconds = 0;

  explicit Rig(bool with_preview = false) {
    if (with_preview) preview = std::make_shared<SharedPreviewSnapshot>();
    chunker.emplace(q.first, kRate, preview);
    // Leaves the chunker with the last sender. While the rig held one too, the queue would never
    // close and take_all would block.
    q.first.reset();
  }
  // Feeds `seconds` of a constant signal (its rms is the value).
  void feed(float value, double seconds) {
    size_t total = static_cast<size_t>(seconds * kRate);
    for (size_t done = 0; done < total; done += kBlock) {
      // The last block may be shorter, so the exact number of samples is fed.
      size_t n = std::min(kBlock, total - done);
      // The samples go in before the step, so the step decides on a buffer that already includes
      // them.
      chunker->buffer.insert(chunker->buffer.end(), n, value);
      uint64_t before = preview ? version() : 0;
      chunker->step(value);
      // A changed version is the sign that this step published. version() takes the preview's lock
      // itself, so it is called before the lock below is held.
      if (preview && version() != before) {
        std::lock_guard lock(preview->mu);
        publications.emplace_back(static_cast<double>(preview->snapshot.samples.size()) / kRate,
                                  preview->snapshot.seq);
      }
      fed_seconds += static_cast<double>(n) / kRate;
    }
    drain();
  }
  uint64_t version() {
    std::lock_guard lock(preview->mu);
    return preview->snapshot.version;
  }
  void finish() {
    chunker->finish();
    drain();
  }
  void drain() {
    // The chunker still holds a sender, so only take what is queued.
    auto& st = q.second;
    (void)st;
  }
  std::vector<AudioChunk> take_all() {
    // Drops the last sender. recv then hands out what is queued and ends the loop with an empty
    // result.
    chunker.reset();
    std::vector<AudioChunk> out;
    while (auto job = q.second.recv())
      if (auto* c = std::get_if<AudioChunk>(&*job)) out.push_back(std::move(*c));
    return out;
  }
  static double secs(const AudioChunk& c) { return static_cast<double>(c.samples.size()) / kRate; }
};

// A cut falls on the first step at or past 60 s: 1819 blocks of 528 samples are 960432, about
// 60.03 s. The next chunk begins with the last second of the one before, so two cuts make the
// chunks 2 s longer in total than the 130 s fed.
TEST(Chunker, ContinuousSpeechIsCutByForceEverySixtySecondsWithOneSecondOverlap) {
  Rig rig;
  rig.feed(0.1f, 130);
  rig.finish();
  auto chunks = rig.take_all();
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(chunks[i].samples.size(), 60u * kRate);
    // The overshoot stays below one block, because the length is checked after each block.
    EXPECT_LT(chunks[i].samples.size(), 60u * kRate + kBlock);
  }
  EXPECT_EQ(chunks[0].overlap, 0u);
  EXPECT_EQ(chunks[1].overlap, kRate);
  EXPECT_EQ(chunks[2].overlap, kRate);
  EXPECT_NEAR(Rig::secs(chunks[2]), 130 - 2 * 60.03 + 2, 0.1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].seq, i);
    EXPECT_EQ(chunks[i].sample_rate, kRate);
  }
}

// A pause cut needs earlier speech, 15 s of audio and half a second of quiet. With 10 s of speech
// the quiet counts from 15 s, which gives 15.5 s. In the third row the middle level lasts until
// 16.6 s, so the cut comes near 17.1 s and not at 16.5 s.
TEST(Chunker, PauseCuts) {
  struct Case {
    const char* rule;
    std::vector<std::pair<float, double>> script;  // (level, seconds)
    double min_cut, max_cut;                       // first chunk length; 0: no pause cut
  } cases[] = {
      {"half a second of quiet after 15 s ends the chunk", {{0.1f, 16}, {0.0f, 3}}, 16.5, 17.3},
      {"quiet that starts before 15 s counts from 15 s", {{0.1f, 10}, {0.0f, 10}}, 15.5, 15.6},
      {"a level between the thresholds counts as speaking",
       {{0.1f, 16}, {0.012f, 0.6}, {0.0f, 3}},
       17.0,
       18.0},
      {"no speech at all is never cut at a pause", {{0.001f, 30}}, 0, 0},
  };
  for (const auto& c : cases) {
    Rig rig;
    for (auto [level, seconds] : c.script) rig.feed(level, seconds);
    rig.finish();
    auto chunks = rig.take_all();
    if (c.min_cut == 0) {
      ASSERT_EQ(chunks.size(), 1u) << c.rule;
      continue;
    }
    // The second chunk is the quiet left after the cut, handed over by finish.
    ASSERT_EQ(chunks.size(), 2u) << c.rule;
    EXPECT_GE(Rig::secs(chunks[0]), c.min_cut) << c.rule;
    EXPECT_LE(Rig::secs(chunks[0]), c.max_cut) << c.rule;
    // A pause falls between words, so nothing is repeated in the next chunk.
    EXPECT_EQ(chunks[0].overlap, 0u) << c.rule;
    EXPECT_EQ(chunks[1].overlap, 0u) << c.rule;
  }
}

TEST(Chunker, ShortInputGivesOneChunkAndEmptyInputNone) {
  Rig rig;
  rig.feed(0.1f, 10);
  rig.finish();
  auto chunks = rig.take_all();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_NEAR(Rig::secs(chunks[0]), 10, 0.01);

  Rig empty;
  empty.finish();
  EXPECT_TRUE(empty.take_all().empty());
}

// Previews come at 1 s, then every 2 s up to 15 s, then every 10 s. The seconds are cut to whole
// numbers, since a step rarely lands exactly on a threshold.
TEST(Chunker, PreviewPublishesAtTheThresholdsAndRestartsAfterACut) {
  Rig rig(true);
  rig.feed(0.1f, 20);
  std::vector<int> at;
  for (auto [s, seq] : rig.publications) {
    at.push_back(static_cast<int>(s));
    EXPECT_EQ(seq, 0u);
  }
  EXPECT_EQ(at, (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15}));

  rig.publications.clear();
  rig.feed(0.1f, 41);  // past the forced cut at 60 s
  ASSERT_FALSE(rig.publications.empty());
  // 25, 35, 45, 55 s of chunk 0, then the new chunk at its first step.
  ASSERT_GE(rig.publications.size(), 5u);
  EXPECT_EQ(static_cast<int>(rig.publications[0].first), 25);
  EXPECT_EQ(rig.publications[4].second, 1u);
  // The new chunk already holds the second of overlap and so meets the first threshold at once.
  EXPECT_NEAR(rig.publications[4].first, 1.0, 0.04);
}

// The receiver is gone, so both sends fail. Numbers still move on, and a lost chunk leaves a gap
// instead of passing its number to the next.
TEST(Chunker, AFailedSendStillUsesUpItsNumber) {
  auto [tx, rx] = make_chunk_queue();
  StandardChunker chunker(tx, kRate);
  { auto gone = std::move(rx); }
  chunker.push_chunk(std::vector<float>(10), 0);
  chunker.push_chunk(std::vector<float>(10), 0);
  EXPECT_EQ(chunker.seq, 2u);
}

}  // namespace
}  // namespace quorril::audio
