// WAV files from outside (uploads, files named on the command line) and the
// chunker they are cut by. The in-memory and the file readers agree on every
// input; the 16-bit reader returns exactly the samples the header announces;
// and the chunks, their repeated heads left out, put the samples back
// together in order.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "pipeline/chunking.h"
#include "pipeline/wav_reader.h"

namespace {

// Gives one temporary file per process: the static initialiser runs on the first call alone, and
// later inputs rewrite the same file. mkstemp needs a writable buffer, as it puts the final name
// in place of the X characters.
std::filesystem::path scratch_file() {
  static const std::filesystem::path path = [] {
    std::string name =
        (std::filesystem::temp_directory_path() / "quorril-fuzz-wav-XXXXXX").string();
    const int fd = mkstemp(name.data());
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return std::filesystem::path(name);
  }();
  return path;
}

void check_chunks(const std::vector<float>& samples, uint32_t rate) {
  using namespace quorril::audio;
  auto [sender, receiver] = make_chunk_queue();
  {
    StandardChunker chunker(sender, rate);
    // Gives up this function's own sender. With the chunker gone at the end of the scope as well,
    // the recv loop below is not kept waiting by a sender held here.
    sender.reset();
    // Blocks of about 33 ms: a rate of 16000 gives 528 samples. Below 31 Hz the division gives 0,
    // and the minimum of 1 keeps the loop moving.
    const size_t block = std::max<size_t>(1, static_cast<size_t>(uint64_t{rate} * 33 / 1000));
    for (size_t at = 0; at < samples.size(); at += block) {
      const size_t n = std::min(block, samples.size() - at);
      double sum = 0;
      for (size_t i = 0; i < n; ++i) sum += double{samples[at + i]} * samples[at + i];
      chunker.buffer.insert(chunker.buffer.end(), samples.begin() + at, samples.begin() + at + n);
      chunker.step(static_cast<float>(std::sqrt(sum / static_cast<double>(n))));
    }
    chunker.finish();
  }
  std::vector<float> joined;
  uint64_t seq = 0;
  while (auto job = receiver.recv()) {
    auto* chunk = std::get_if<AudioChunk>(&*job);
    if (!chunk) continue;
    FUZZ_CHECK(chunk->seq == seq++);
    FUZZ_CHECK(chunk->sample_rate == rate);
    FUZZ_CHECK(chunk->overlap <= chunk->samples.size());
    FUZZ_CHECK(chunk->overlap <= joined.size());
    // The repeated head must equal the tail of what is already joined: with 10 samples joined and
    // an overlap of 3, it is compared with samples 7 to 9. The two size checks before it keep
    // these iterators in range.
    FUZZ_CHECK(std::equal(chunk->samples.begin(), chunk->samples.begin() + chunk->overlap,
                          joined.end() - static_cast<std::ptrdiff_t>(chunk->overlap)));
    joined.insert(joined.end(), chunk->samples.begin() + chunk->overlap, chunk->samples.end());
  }
  FUZZ_CHECK(joined == samples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril::audio;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto path = scratch_file();
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the readers open it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto in_memory = parse_wav_info(bytes);
  auto from_file = read_wav_info(path);
  FUZZ_CHECK(in_memory.ok() == from_file.ok());
  if (!in_memory.ok()) {
    FUZZ_CHECK(in_memory.error().full() == from_file.error().full());
    return 0;
  }
  const WavInfo& a = *in_memory;
  const WavInfo& b = *from_file;
  FUZZ_CHECK(a.channels == b.channels && a.sample_rate == b.sample_rate &&
             a.bits_per_sample == b.bits_per_sample && a.format == b.format &&
             a.sample_count == b.sample_count && a.data_offset == b.data_offset &&
             a.data_bytes == b.data_bytes);
  FUZZ_CHECK(a.channels >= 1);
  FUZZ_CHECK(a.sample_rate >= kMinWavSampleRate && a.sample_rate <= kMaxWavSampleRate);
  FUZZ_CHECK(a.data_offset + a.data_bytes <= bytes.size());

  auto wav = read_wav_16(path);
  if (!wav.ok()) return 0;
  FUZZ_CHECK(wav->samples.size() == a.sample_count);
  std::vector<float> mono;
  // Keeps the first channel of each whole frame: six stereo samples give indices 0, 2 and 4. The
  // loop advances because channels was checked to be at least 1.
  for (size_t f = 0; f + a.channels <= wav->samples.size(); f += a.channels)
    mono.push_back(static_cast<float>(wav->samples[f]) / 32767.0f);
  check_chunks(mono, a.sample_rate);
  return 0;
}
