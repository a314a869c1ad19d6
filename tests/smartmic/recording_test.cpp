// A finished phone recording: pieces, correction, modes, translation,
// insertion on the desktop, and what the phone receives.
#include <gtest/gtest.h>

#include "core/log.h"
#include "server_fixture.h"
#include "smartmic/recording.h"

namespace quorril::smartmic::testing {
namespace {

class Recording : public ServerFixture {
 protected:
  // Runs a job on this thread; the texts the phone would receive.
  std::vector<json> process(size_t samples, SmartMicMode mode, bool paste = true) {
    auto queue = std::make_shared<OutboundQueue>();
    process_smartmic_recording(
        {app_, queue, std::vector<int16_t>(samples, 1000), mode, 16000, paste});
    std::vector<json> out;
    raw_.clear();
    while (auto t = queue->pop()) {
      raw_.push_back(*t);
      out.push_back(json::parse(*t));
    }
    return out;
  }
  void insertion(bool auto_insert, bool copy) {
    auto s = settings::load_settings(app_);
    s.auto_insert = auto_insert;
    s.copy_to_clipboard = copy;
    ASSERT_TRUE(settings::save_settings(app_, s).ok());
  }
  std::vector<std::string> raw_;  // the texts of the last job, as sent
};

TEST_F(Recording, CutsOneMinutePieces) {
  EXPECT_EQ(cut_into_pieces(std::vector<int16_t>(960'000)).size(), 1u);
  auto two = cut_into_pieces(std::vector<int16_t>(960'001, -32768));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].size(), 1u);
  EXPECT_LT(two[1][0], -1.0f);  // -32768 / 32767
  EXPECT_TRUE(cut_into_pieces({}).empty());
}

TEST_F(Recording, JoinsNonEmptyPiecesWithOneSpaceAndPastes) {
  insertion(true, false);
  fakes_->transcripts = {"first", "", "third"};
  auto m = process(960'000 * 2 + 5, SmartMicStt{});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0], json({{"type", "transcription"}, {"text", "first third"}}));
  EXPECT_EQ(fakes_->pasted, std::vector<std::string>{"first third"});
  EXPECT_EQ(fakes_->piece_sizes, (std::vector<size_t>{960'000, 960'000, 5}));
  size_t starts = app_.recorded_events()->count("llm-processing-start");
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(app_.recorded_events()->count("llm-processing-end"), 3u);
}

TEST_F(Recording, AFailedPieceKeepsTheOthersText) {
  insertion(false, false);
  fakes_->transcripts = {"one", "two", "three"};
  fakes_->failing_piece = 1;
  log::Capture logs;
  auto m = process(960'000 * 2 + 1, SmartMicStt{});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], json({{"type", "transcription"}, {"text", "one three"}}));
  EXPECT_EQ(m[1], json({{"type", "error"}, {"message", "Transcription failed"}}));
  EXPECT_TRUE(logs.contains(
      log::Level::Error, "SmartMic transcription failed: Transcription failed: engine exploded"));
  fakes_->calls = 0;
  fakes_->transcripts = {"only"};
  fakes_->failing_piece = 0;
  auto alone = process(10, SmartMicStt{});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0]["type"], "error");
}

TEST_F(Recording, InsertionFollowsTheSettingsAndThePhone) {
  struct Case {
    const char* rule;
    bool paste, auto_insert, copy;
    size_t pasted, clipped;
  };
  const Case cases[] = {
      {"paste off: nothing on the desktop", false, true, true, 0, 0},
      {"auto insert pastes", true, true, false, 1, 0},
      {"copy only puts it on the clipboard", true, false, true, 0, 1},
      {"both off: nothing", true, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    insertion(c.auto_insert, c.copy);
    fakes_->pasted.clear();
    fakes_->clipboard.clear();
    auto m = process(100, SmartMicStt{}, c.paste);
    EXPECT_EQ(m.back()["text"], "hello world") << c.rule;
    EXPECT_EQ(fakes_->pasted.size(), c.pasted) << c.rule;
    EXPECT_EQ(fakes_->clipboard.size(), c.clipped) << c.rule;
  }
}

TEST_F(Recording, PromptModeRewritesAndIsPasted) {
  insertion(true, false);
  auto m = process(100, SmartMicLlm{7});
  EXPECT_EQ(m.back()["text"], "rewritten: hello world");
  EXPECT_EQ(fakes_->pasted, std::vector<std::string>{"rewritten: hello world"});
}

TEST_F(Recording, TranslationIsSentNotPasted) {
  insertion(true, false);
  std::string system_prompt;
  fakes_->translate = [&](const std::string& sys, const std::string&) -> Result<std::string> {
    system_prompt = sys;
    return std::string("fr\nbonjour le monde\n");
  };
  auto m = process(100, SmartMicTranslation{"en", "fr"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(raw_[0], R"({"type":"transcription","text":"hello world","detected_lang":"fr",)"
                     R"("translated_text":"bonjour le monde","target_lang":"en"})");
  EXPECT_TRUE(fakes_->pasted.empty());
  EXPECT_EQ(system_prompt, translation_instruction("en", "fr"));

  fakes_->translate = [](const std::string&, const std::string&) -> Result<std::string> {
    return Error("Prompt Mode is disabled");
  };
  auto failed = process(100, SmartMicTranslation{"en", "fr"});
  EXPECT_EQ(failed[0], json({{"type", "transcription"}, {"text", "hello world"}}));

  fakes_->transcripts = {"  "};
  bool asked = false;
  fakes_->translate = [&](const std::string&, const std::string&) -> Result<std::string> {
    asked = true;
    return std::string("x");
  };
  auto blank = process(100, SmartMicTranslation{"en", "fr"});
  EXPECT_FALSE(asked);
  EXPECT_EQ(blank[0].size(), 2u);  // type and text only
}

TEST(TranslationReply, ReadsTheTwoLines) {
  struct Case {
    const char* reply;
    std::optional<std::string> detected, text, target;
  };
  const Case cases[] = {
      {"fr\nHello there", "fr", "Hello there", "en"},
      {" en \n Bonjour \n", "en", "Bonjour", "fr"},
      {"EN\nBonjour", std::nullopt, "EN\nBonjour", std::nullopt},
      {"fr\nline one\nline two", "fr", "line one\nline two", "en"},
      {"just one line", std::nullopt, "just one line", std::nullopt},
      {"  \n ", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_translation_reply(c.reply, "en", "fr");
    EXPECT_EQ(r.detected_lang, c.detected) << c.reply;
    EXPECT_EQ(r.translated_text, c.text) << c.reply;
    EXPECT_EQ(r.target_lang, c.target) << c.reply;
  }
}

TEST(TranslationInstruction, SevenLinesWithTheNames) {
  EXPECT_EQ(translation_instruction("en", "xx"),
            "You are a translator. The user's text is either in English (en) or in Unknown (xx). "
            "Detect which language it is, then translate it to the OTHER language.\n\n"
            "Reply with EXACTLY two lines, nothing else:\n"
            "Line 1: the detected language code, either \"en\" or \"xx\".\n"
            "Line 2: the translation.\n\n"
            "No explanations, no quotes, no preamble, no markdown.");
  EXPECT_EQ(language_name("uk"), "Ukrainian");
  EXPECT_EQ(language_name("EN"), "Unknown");
  EXPECT_EQ(language_name("en-US"), "Unknown");
}

}  // namespace
}  // namespace quorril::smartmic::testing
