/*
 * Walks the chunks of a WAV file to find its format and the position of its samples, and loads the
 * samples of 16-bit integer files. One parser serves both files and memory: it asks a callback for
 * bytes at an offset, and the callback returns false unless it delivers all of them. Header fields
 * become a result only after passing the checks, and the data length is cut to what the file
 * holds. Loading samples parses the header first, then opens the file again and reads from the
 * offset found.
 */
#include "pipeline/wav_reader.h"

#include <fmt/format.h>

#include <cstring>
#include <fstream>

#include "core/utf8_path.h"

namespace quorril::audio {

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  // Each byte is widened before the shift; as an int, a top byte of 0x80 or more would overflow
  // when shifted by 24.
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

Error malformed(const std::string& what) { return Error("Malformed WAV file: " + what); }

// Reads the header from a stream whose total length is `file_size`.
template <typename ReadAt>
Result<WavInfo> parse(uint64_t file_size, ReadAt read_at) {
  unsigned char head[12];
  if (file_size < 12 || !read_at(0, head, 12)) return malformed("too short for a RIFF header");
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return Error("Not a RIFF/WAVE file");
  WavInfo info;
  bool have_fmt = false, have_data = false;
  uint64_t pos = 12;
  // Fewer than 8 bytes left cannot hold a chunk header, so a short tail ends the walk without an
  // error of its own.
  while (pos + 8 <= file_size && !have_data) {
    unsigned char ch[8];
    if (!read_at(pos, ch, 8)) return malformed("unreadable chunk header");
    // Held in 64 bits so that adding a size near 4 GiB to a position cannot wrap past the checks.
    const uint64_t size = le32(ch + 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      if (size < 16 || body + size > file_size) return malformed("bad fmt chunk");
      unsigned char f[40] = {};
      // Reads at most the 40 bytes that f holds; a longer chunk is still skipped by its full size.
      if (!read_at(body, f, static_cast<size_t>(std::min<uint64_t>(size, 40))))
        return malformed("unreadable fmt chunk");
      uint16_t tag = le16(f);
      info.channels = le16(f + 2);
      info.sample_rate = le32(f + 4);
      info.bits_per_sample = le16(f + 14);
      if (tag == 0xFFFE && size >= 40)
        tag = le16(f + 24);  // WAVE_FORMAT_EXTENSIBLE: sub-format GUID
      if (tag == 1) {
        info.format = WavSampleFormat::Int;
      } else if (tag == 3) {
        info.format = WavSampleFormat::Float;
      } else {
        return Error(fmt::format("Unsupported WAV format tag {}", tag));
      }
      if (info.channels < 1) return malformed("no channels");
      if (info.sample_rate < kMinWavSampleRate || info.sample_rate > kMaxWavSampleRate)
        return Error(fmt::format("Unsupported sample rate {} Hz (expected {} to {})",
                                 info.sample_rate, kMinWavSampleRate, kMaxWavSampleRate));
      // Whole bytes from 1 to 8 per sample keep the division in the data branch exact and its
      // divisor above zero.
      if (info.bits_per_sample == 0 || info.bits_per_sample > 64 || info.bits_per_sample % 8 != 0)
        return malformed(fmt::format("{} bits per sample", info.bits_per_sample));
      have_fmt = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      // The sample count needs the bit depth, so fmt has to come first.
      if (!have_fmt) return malformed("data chunk before fmt chunk");
      // Writers that never finalised leave the size open: take what is there.
      uint64_t available = file_size - body;
      info.data_offset = body;
      // With the body at 44 in a file of 1044 bytes, a size of 0xFFFFFFFF becomes 1000 bytes, or
      // 500 samples at 16 bits. A trailing partial sample is not counted.
      info.data_bytes = std::min(size, available);
      const uint64_t bytes_per_sample = info.bits_per_sample / 8;
      info.sample_count = info.data_bytes / bytes_per_sample;
      have_data = true;
      break;
    }
    // Chunks are padded to an even length: one at 36 with 5 bytes of content is followed by the
    // next at 50, not 49.
    pos = body + size + (size & 1);
  }
  if (!have_fmt) return malformed("no fmt chunk");
  if (!have_data) return malformed("no data chunk");
  return info;
}

}  // namespace

Result<WavInfo> parse_wav_info(const std::string& bytes) {
  return parse(bytes.size(), [&](uint64_t at, unsigned char* out, size_t n) {
    if (at + n > bytes.size()) return false;
    std::memcpy(out, bytes.data() + at, n);
    return true;
  });
}

Result<WavInfo> read_wav_info(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error(fmt::format("Failed to open WAV file {}: {}", path_to_display(path),
                             std::strerror(errno)));
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return Error("Failed to read WAV file: cannot tell its length");
  return parse(static_cast<uint64_t>(end), [&](uint64_t at, unsigned char* out, size_t n) {
    // A stream with its fail bit set refuses to seek or read, so the state is reset and gcount
    // alone decides success.
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in.gcount()) == n;
  });
}

Result<WavData> read_wav_16(const std::filesystem::path& path) {
  auto info = read_wav_info(path);
  if (!info.ok()) return std::move(info).error();
  // Depth is tested before format, so a 32-bit float file gets the bit-depth error.
  if (info->bits_per_sample != 16)
    return Error(fmt::format("Expected 16 bits per sample, found {}", info->bits_per_sample));
  if (info->format != WavSampleFormat::Int) return Error("Expected Int sample format, found Float");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Error(fmt::format("Failed to open WAV file {}: {}", path_to_display(path),
                             std::strerror(errno)));
  WavData out;
  out.info = *info;
  // The count was limited by the file's length, so a false size in the header cannot force a huge
  // allocation.
  out.samples.resize(info->sample_count);
  in.seekg(static_cast<std::streamoff>(info->data_offset));
  std::vector<unsigned char> raw(info->sample_count * 2);
  in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  // The file may have become shorter since its header was parsed.
  if (static_cast<uint64_t>(in.gcount()) != raw.size())
    return Error("Failed to read WAV file: unexpected end of data");
  for (size_t i = 0; i < out.samples.size(); ++i)
    out.samples[i] = static_cast<int16_t>(le16(&raw[2 * i]));
  return out;
}

}  // namespace quorril::audio
