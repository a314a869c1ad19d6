// Loading model directories and transcribing samples end to end.
#include "core/log.h"
#include "engine/engine.h"
#include "test_models.h"

namespace quorril::engine {
namespace {

using namespace testing;

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed load
// the caller receives an engine without a model, so a test that goes on to transcribe gets the
// "Model not loaded" error.
SpeechEngine load(const ModelDir& dir) {
  auto e = load_engine(dir.path(), std::nullopt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().full());
  return e.ok() ? std::move(*e) : SpeechEngine{};
}

TEST(LoadEngine, ReadsTheStandardLayout) {
  auto dir = ModelDir::standard();
  // The level goes up before the load, since the messages checked below are written while the
  // graphs and the vocabulary are being read.
  log::set_max_level(log::Level::Trace);
  log::Capture capture;
  SpeechEngine e = load(dir);
  log::set_max_level(log::Level::Info);
  ASSERT_TRUE(e.model);
  EXPECT_EQ(e.model_path, dir.path());
  // These two values must agree with `V` and `BLANK` in test_models.h, which the frames use to lay
  // out their scores.
  EXPECT_EQ(e.model->vocab_size, 16u);
  EXPECT_EQ(e.model->blank_idx, 15);
  // The leading space marks a token that opens a new word; `group_words` splits on it.
  EXPECT_EQ(e.model->vocab[1], " hel");
  EXPECT_EQ(e.model->vocab[0], "");
  // Without a tokenizer path there is neither a tokenizer nor a boost tree, yet the strength still
  // holds its default.
  EXPECT_FALSE(e.model->tokenizer);
  EXPECT_FALSE(e.model->boost_tree);
  EXPECT_EQ(e.model->boost_strength, 3.5f);
  EXPECT_TRUE(capture.contains(
      "Quantized model not found, loading regular model from encoder-model.onnx..."));
  EXPECT_TRUE(capture.contains("Loading model from nemo128.onnx..."));
  EXPECT_TRUE(capture.contains("Loaded vocabulary with 16 tokens, blank_idx=15"));
  EXPECT_TRUE(capture.contains("Model 'decoder_joint-model.onnx' input: name=targets"));
}

TEST(LoadEngine, PrefersTheQuantisedGraphs) {
  auto dir = ModelDir::standard();
  dir.put("encoder.onnx", "encoder-model.int8.onnx");
  // The regular encoder is made unreadable, so a successful load proves that the int8 file was
  // chosen. The decoder exists only under its regular name, which shows that the choice is made
  // separately for each graph.
  dir.write("encoder-model.onnx", "not a graph");  // never opened
  EXPECT_TRUE(load_engine(dir.path(), std::nullopt).ok());
}

// Each case spoils one thing in an otherwise complete directory, then checks the error kind, the
// outer message and, where given, the underlying cause. The `arrange` lambdas capture nothing, so
// they convert to plain function pointers.
TEST(LoadEngine, Failures) {
  struct Case {
    const char* rule;
    void (*arrange)(const ModelDir&);
    EngineError::Kind kind;
    const char* cause;  // fragment of the underlying error, or ""
  } cases[] = {
      {"a quantised graph that cannot be loaded is not replaced by the regular one",
       [](const ModelDir& d) { d.write("encoder-model.int8.onnx", "broken"); },
       EngineError::Kind::Ort, ""},
      {"nemo128 is only ever read as .onnx",
       [](const ModelDir& d) {
         // A valid graph is present under the int8 name while the regular one is deleted, so the
         // failure shows that the int8 name is not tried for this graph.
         d.put("nemo128.onnx", "nemo128.int8.onnx");
         std::filesystem::remove(d.path() / "nemo128.onnx");
       },
       EngineError::Kind::Ort, ""},
      {"a missing decoder graph",
       [](const ModelDir& d) { std::filesystem::remove(d.path() / "decoder_joint-model.onnx"); },
       EngineError::Kind::Ort, ""},
      {"a missing vocab.txt",
       [](const ModelDir& d) { std::filesystem::remove(d.path() / "vocab.txt"); },
       EngineError::Kind::Io, ""},
      {"no blank token",
       [](const ModelDir& d) {
         // The literal is split after `\x81` because a hex escape takes in all following hex
         // digits, and the `a` of the token would become part of it.
         d.write("vocab.txt",
                 "<unk> 0\n\xE2\x96\x81"
                 "a 1\n");
       },
       EngineError::Kind::Io, "Missing <blk> token in vocabulary"},
      {"vocab.txt that is not UTF-8",
       [](const ModelDir& d) { d.write("vocab.txt", "\xFF 1\n<blk> 2\n"); }, EngineError::Kind::Io,
       "UTF-8"},
      {"an id too large for a vocabulary",
       [](const ModelDir& d) { d.write("vocab.txt", "a 16777217\n<blk> 2\n"); },
       EngineError::Kind::Io, "16777217"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's damage out of the next.
    auto dir = ModelDir::standard();
    c.arrange(dir);
    auto e = load_engine(dir.path(), std::nullopt);
    ASSERT_FALSE(e.ok()) << c.rule;
    EXPECT_EQ(engine_error_kind(e.error()), c.kind) << c.rule << ": " << e.error().full();
    // `message()` gives just the outer text, while `full()` below also carries the cause, which is
    // why the two are checked separately.
    EXPECT_EQ(e.error().message(), c.kind == EngineError::Kind::Ort ? "ORT error" : "I/O error")
        << c.rule;
    EXPECT_NE(e.error().full().find(c.cause), std::string::npos)
        << c.rule << ": " << e.error().full();
  }
}

TEST(LoadEngine, AnUnreadableTokenizerOnlyDisablesBoosting) {
  auto dir = ModelDir::standard();
  dir.write("tokenizer.json", "{ not json");
  log::Capture capture;
  auto e = load_engine(dir.path(), dir.path() / "tokenizer.json");
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->model->tokenizer);
  bool warned = false;
  // The lines are walked by hand because the target and the start of the message both matter; the
  // parser's reason after the colon is left open.
  for (const auto& l : capture.lines()) {
    if (l.level == log::Level::Warn && l.target == "quorril_lib::engine::helpers" &&
        l.message.starts_with("Tokenizer unavailable at " +
                              (dir.path() / "tokenizer.json").string() +
                              ", phrase boosting disabled: ")) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(TranscribeSamples, TextWordsAndConfidences) {
  auto dir = ModelDir::standard();
  SpeechEngine e = load(dir);
  // ' hel' 'lo' ',' ' world' ' .'; rows are picked by the number of tokens so far
  auto samples = concat({frame({row(1, 0), row(2, 1)}), frame({row(3, 1)}),
                         frame({row(4, 0), row(4, 0), row(4, 0), row(4, 0), row(6, 1)}),
                         frame({row(BLANK, 1)})});
  // Frame 0 emits token 1 from row 0 and stays (duration 0), then token 2 from row 1 and moves on.
  // Frame 1 emits token 3. Three tokens are out by frame 2, so its row 3 gives token 4 and row 4
  // gives token 6; the repeated rows before them are padding. Frame 3 is blank.
  auto out = transcribe_samples(e, samples);
  ASSERT_TRUE(out.ok()) << out.error().full();
  EXPECT_EQ(out->text, "hello, world.");
  ASSERT_EQ(out->words.size(), 2u);
  EXPECT_EQ(out->words[0].text, "hello,");
  // The final " ." opens a word of its own, which is dropped for having no letters. The full stop
  // therefore appears in the text but not in the word list.
  EXPECT_EQ(out->words[1].text, "world");
  // A score of 10 against fifteen zeros gives 1 / (1 + 15e^-10), about 0.9993, for each token of
  // the word.
  EXPECT_GT(out->words[0].confidence, 0.99f);
}

TEST(TranscribeSamples, SilenceAndEmptyInput) {
  auto dir = ModelDir::standard();
  SpeechEngine e = load(dir);
  auto silent = transcribe_samples(e, concat({frame({row(BLANK, 1)}), frame({row(BLANK, 1)})}));
  ASSERT_TRUE(silent.ok()) << silent.error().full();
  EXPECT_EQ(silent->text, "");
  EXPECT_TRUE(silent->words.empty());
  // No samples at all is a success with empty text, not an error.
  auto empty = transcribe_samples(e, {});
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  EXPECT_EQ(empty->text, "");
}

TEST(TranscribeSamples, WithoutAModel) {
  SpeechEngine e;
  // The input is empty here too, yet the result is an error: the missing model is reported before
  // empty input is accepted.
  auto out = transcribe_samples(e, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().full(), "Model not loaded. Call load_model_with_params() first.");
}

TEST(TranscribeSamples, BrokenGraphOutputsAreErrors) {
  struct Case {
    const char* rule;
    const char* encoder;
    const char* pre;
    EngineError::Kind kind;
    const char* message;
  } cases[] = {
      {"features under another name", "encoder.onnx", "nemo128_renamed.onnx",
       EngineError::Kind::OutputNotFound, "Model output not found: features"},
      {"an encoded length beyond the frame count", "encoder_long.onnx", "nemo128.onnx",
       EngineError::Kind::Shape, "Array shape error"},
      {"encoder outputs of rank 2", "encoder_rank2.onnx", "nemo128.onnx", EngineError::Kind::Shape,
       "Array shape error"},
  };
  for (const auto& c : cases) {
    // The odd graph is copied in under the standard file name. Loading does not notice the bad
    // outputs; they come to light when the graphs are run.
    auto dir = ModelDir::standard("decoder_count.onnx", c.encoder, c.pre);
    SpeechEngine e = load(dir);
    auto out = transcribe_samples(e, frame({row(1, 1)}));
    ASSERT_FALSE(out.ok()) << c.rule;
    EXPECT_EQ(engine_error_kind(out.error()), c.kind) << c.rule << ": " << out.error().full();
    EXPECT_EQ(out.error().message(), c.message) << c.rule;
    // The engine stays usable.
    EXPECT_TRUE(e.model);
  }
}

// A leading space starts a word, and its confidence is the minimum over tokens that contain
// letters. For " hel" 0.9, "lo" 0.4 and "," 0.2 the result is "hello," with 0.4, because the comma
// adds text but not its score.
TEST(GroupWords, LowestLetterConfidencePerWord) {
  struct Case {
    const char* rule;
    std::vector<std::string> tokens;
    std::vector<float> confidences;
    std::vector<std::pair<std::string, float>> words;
  } cases[] = {
      {"punctuation does not lower a word",
       {" hel", "lo", ",", " world"},
       {0.9f, 0.4f, 0.2f, 0.8f},
       {{"hello,", 0.4f}, {"world", 0.8f}}},
      {"a first token without a space opens a word",
       {"lo", " yes"},
       {0.5f, 0.6f},
       {{"lo", 0.5f}, {"yes", 0.6f}}},
      {"a word without letters is dropped", {" -", " yes"}, {0.1f, 0.7f}, {{"yes", 0.7f}}},
      {"a word opened by punctuation starts at 1", {" (", "yes"}, {0.1f, 0.9f}, {{"(yes", 0.9f}}},
      {"extra confidences are ignored", {" a"}, {0.3f, 0.1f}, {{"a", 0.3f}}},
  };
  for (const auto& c : cases) {
    auto words = group_words(c.tokens, c.confidences);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same `i`.
    ASSERT_EQ(words.size(), c.words.size()) << c.rule;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].first) << c.rule;
      EXPECT_FLOAT_EQ(words[i].confidence, c.words[i].second) << c.rule;
    }
  }
}

}  // namespace
}  // namespace quorril::engine

#include <thread>

namespace quorril::engine {
namespace {

TEST(LoadEngine, ConcurrentLoadsShareOneEnvironmentAndReleaseCleanly) {
  auto dir = testing::ModelDir::standard();
  // Both results start as errors so that a thread that never stored anything is noticed. Each
  // thread writes only its own variable, and both are joined before either is read.
  Result<SpeechEngine> a = Error("not run"), b = Error("not run");
  std::thread ta([&] { a = load_engine(dir.path(), std::nullopt); });
  std::thread tb([&] { b = load_engine(dir.path(), std::nullopt); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok() && b.ok());
  log::set_max_level(log::Level::Debug);
  log::Capture capture;
  // Assigning an error destroys the engine held by `a`, which logs the drop message. The level and
  // the capture have to be in place before this line.
  a = Error("released");
  log::set_max_level(log::Level::Info);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Dropping ParakeetModel with 16 vocab tokens"));
  // The second engine must still work after the first is gone. Token 9 with duration 1 consumes
  // the single frame, so "yes" comes out once.
  auto out = transcribe_samples(*b, testing::frame({testing::row(9, 1)}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->text, "yes");
}

}  // namespace
}  // namespace quorril::engine
