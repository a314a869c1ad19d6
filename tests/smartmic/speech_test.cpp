// Speech over the socket: espeak-ng's voice from the demo model's sample,
// streamed as a phone streams it, comes back as the demo model's transcript.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "engine/engine.h"
#include "server_fixture.h"

namespace quorril::smartmic::testing {
namespace {

// Turns everything but letters into spaces and lowercases the rest, so punctuation and case cannot
// spoil the comparison: "It's 5 o'clock" gives it, s, o, clock. The cast to unsigned char matters
// because isalpha is undefined for negative values.
std::vector<std::string> words_of(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::isalpha(static_cast<unsigned char>(c)) ? std::tolower(c) : ' ');
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Runs the server with the real speech engine and the demo model in place of the fixture's
// transcriber.
class Speech : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    auto loaded = engine::load_engine(QUORRIL_DEMO_MODEL_DIR, std::nullopt);
    // A fatal failure here leaves SetUp early, and the test body is then skipped instead of
    // running without an engine.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    engine_ = std::make_shared<engine::SpeechEngine>(std::move(*loaded));
    // The transcriber is replaced before start_server, so no session can see the old one.
    auto d = app_.state().get<DesktopServices>();
    auto e = engine_;
    // The mutex lets one transcription at a time use the shared engine. The lambda holds both
    // through shared pointers, so they live as long as it does.
    auto mu = std::make_shared<std::mutex>();
    d->transcribe = [e, mu](const AppHandle&,
                            const std::vector<float>& samples) -> Result<PieceTranscript> {
      std::lock_guard lock(*mu);
      auto out = engine::transcribe_samples(*e, samples);
      if (!out) return Error(out.error().message());
      return PieceTranscript{out->text, {}, {}};
    };
    start_server();
  }
  std::shared_ptr<engine::SpeechEngine> engine_;
};

TEST_F(Speech, StreamedSpeechComesBackAsTheTranscript) {
  auto raw = root_.path() / "speech.raw";
  // Converts the sample to headerless 16 kHz mono signed 16-bit audio, with 0.3 s of silence
  // before the speech and 0.5 s after it.
  run_command("sox " QUORRIL_DEMO_MODEL_DIR "/sample.wav -t raw -r 16000 -c 1 -b 16 -e signed '" +
              raw.string() + "' pad 0.3 0.5");
  ASSERT_GT(std::filesystem::file_size(raw), 16'000u);
  // The session's clock moves on while the phone streams, so levels are due.
  std::atomic<bool> streaming{true};
  // Adds 50 ms to the manual clock for about every 5 ms of real time.
  std::thread ticking([&] {
    while (streaming) {
      app_.manual_clock()->advance(std::chrono::milliseconds(50));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto p = paired_phone(
      {{"steps", json::array({{{"expect", "modes"}},
                              {{"send", R"({"type":"rec_start","mode":"stt"})"}},
                              {{"rawAudio", raw.string()}, {"frame", 1600}, {"paceMs", 20}},
                              {{"send", R"({"type":"rec_stop"})"}},
                              {{"expect", "transcription"}, {"timeoutMs", 30000}}})}});
  // Waits longer than the script's own 30 s limit, so a missing transcription ends the script
  // first.
  p->wait_done(std::chrono::seconds(40));
  // The flag must fall before the join, or the thread would loop for ever.
  streaming = false;
  ticking.join();
  std::string heard;
  bool levels = false;
  for (const auto& m : p->messages()) {
    if (m["type"] == "transcription") heard = m["text"];
    levels |= m["type"] == "mic_level";
  }
  std::string expected_text = run_command("cat " QUORRIL_DEMO_MODEL_DIR "/sample.txt");
  auto expected = words_of(expected_text);
  auto got = words_of(heard);
  size_t common = 0;
  // Counts expected words found anywhere in the result, whatever their order. Two may be missing:
  // with 10 expected, 8 are enough.
  for (const auto& w : expected) common += std::find(got.begin(), got.end(), w) != got.end();
  // The demo model gets about 92 % of words right.
  EXPECT_GE(common + 2, expected.size()) << "heard \"" << heard << "\"";
  EXPECT_TRUE(levels);
}

}  // namespace
}  // namespace quorril::smartmic::testing
