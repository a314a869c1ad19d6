/*
 * Turns the bytes of a RIFF/WAVE file into mono float samples. The whole file is loaded first,
 * then its chunks are walked until the data chunk, and the format fields met on the way decide how
 * the sample bytes are decoded. The format chunk must therefore come before the data chunk. The
 * sample rate is passed on without conversion, so the caller has to check it.
 */
#include "engine/tool/wav.h"

#include <fmt/format.h>

#include <cstring>

#include "core/fs.h"

namespace quorril::engine::tool {
namespace {

// Builds the value byte by byte, so host byte order and alignment do not matter: 0x80 0x3E gives
// 0x3E80, 16000. Without the uint8_t casts a byte from 0x80 up could sign-extend and spoil the
// high bits.
uint16_t le16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t le32(const char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }

}  // namespace

Result<WavAudio> read_wav(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes)
    return Error(fmt::format("Failed to read {}", path.string()), std::move(bytes).error());
  const std::string& b = *bytes;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return Error(fmt::format("{} is not a WAV file", path.string()));
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  bool have_fmt = false;
  const char* data = nullptr;
  size_t data_len = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::string_view id(b.data() + pos, 4);
    const size_t len = le32(b.data() + pos + 4);
    const size_t body = pos + 8;
    const size_t avail = b.size() - body;
    if (id == "fmt " && len >= 16 && avail >= 16) {
      format = le16(b.data() + body);
      channels = le16(b.data() + body + 2);
      rate = le32(b.data() + body + 4);
      bits = le16(b.data() + body + 14);
      if (format == 0xFFFE && len >= 26 && avail >= 26)
        format = le16(b.data() + body + 24);  // extensible
      have_fmt = true;
    } else if (id == "data") {
      data = b.data() + body;
      data_len = std::min(len, avail);  // a truncated file keeps what it has
      break;
    }
    // Chunks are padded to an even length: a body of 5 bytes is followed by one pad byte that len
    // does not count.
    pos = body + len + (len & 1);
  }
  if (!have_fmt || !data) return Error(fmt::format("{}: missing fmt or data chunk", path.string()));
  if (channels == 0) return Error(fmt::format("{}: no channels", path.string()));
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!pcm16 && !float32) {
    return Error(
        fmt::format("{}: unsupported sample format {} with {} bits (16-bit PCM or 32-bit float)",
                    path.string(), format, bits));
  }
  const size_t width = bits / 8;
  // The division drops an incomplete last frame: 10 bytes of 16-bit stereo give 2 frames.
  const size_t frames = data_len / (width * channels);
  WavAudio out;
  out.sample_rate = rate;
  out.samples.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const char* p = data + (f * channels + c) * width;
      if (pcm16) {
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        sum += static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
      } else {
        uint32_t u = le32(p);
        float v;
        std::memcpy(&v, &u, sizeof v);
        sum += v;
      }
    }
    out.samples[f] = sum / static_cast<float>(channels);
  }
  return out;
}

}  // namespace quorril::engine::tool
