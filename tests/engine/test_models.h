// The generated test graphs (tools/testmodels/make_test_models.py) and the
// frames that steer them. A frame is R rows of J joint scores; the decoder
// uses the row of the number of tokens emitted so far ("count" graphs) or of
// the target token ("target" graphs); a row past the end reads as the last.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/fs.h"
#include "engine/engine.h"

namespace quorril::engine::testing {

inline constexpr int V = 16;
inline constexpr int K = 5;
inline constexpr int J = V + K;
inline constexpr int R = 16;
inline constexpr int D = R * J;
inline constexpr int BLANK = 15;

inline std::filesystem::path models_dir() { return QUORRIL_TEST_MODELS; }
inline std::filesystem::path data_dir() { return QUORRIL_TEST_DATA; }

using Row = std::array<float, J>;

// Token `tok` and duration index `dur` score `hi`, everything else 0.
inline Row row(int tok, int dur, float hi = 10.0f) {
  Row r{};
  r[tok] = hi;
  r[V + dur] = hi;
  return r;
}

// One frame whose rows are `rows`, the last one repeated.
inline std::vector<float> frame(std::initializer_list<Row> rows) {
  std::vector<float> f;
  f.reserve(D);
  std::vector<Row> list(rows);
  for (int i = 0; i < R; ++i) {
    const Row& r = list[std::min<size_t>(i, list.size() - 1)];
    f.insert(f.end(), r.begin(), r.end());
  }
  return f;
}

inline std::vector<float> concat(std::initializer_list<std::vector<float>> frames) {
  std::vector<float> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

inline FrameMatrix matrix(const std::vector<float>& frames, int width = D) {
  return FrameMatrix{frames.data(), frames.size() / width, static_cast<size_t>(width)};
}

// A model holding only a decoder-joint graph of the test set.
inline ParakeetModel decoder_only(const std::string& stem) {
  ParakeetModel m;
  auto s = create_session(models_dir(), stem, false);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
  if (s.ok()) m.decoder_joint = std::move(*s);
  m.vocab_size = V;
  m.blank_idx = BLANK;
  return m;
}

// A model directory assembled from generated graphs under the real names.
struct ModelDir {
  std::shared_ptr<fs::TempDir> dir = std::make_shared<fs::TempDir>("quorril-engine");
  std::filesystem::path path() const { return dir->path(); }
  void put(const std::string& generated, const std::string& as) const {
    std::filesystem::copy_file(models_dir() / generated, dir->path() / as,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(fs::write_file_atomic(dir->path() / name, content).ok());
  }
  // nemo128.onnx, encoder-model.onnx, decoder_joint-model.onnx, vocab.txt.
  static ModelDir standard(const std::string& decoder = "decoder_count.onnx",
                           const std::string& encoder = "encoder.onnx",
                           const std::string& pre = "nemo128.onnx") {
    ModelDir m;
    m.put(pre, "nemo128.onnx");
    m.put(encoder, "encoder-model.onnx");
    m.put(decoder, "decoder_joint-model.onnx");
    m.put("vocab.txt", "vocab.txt");
    return m;
  }
};

}  // namespace quorril::engine::testing
