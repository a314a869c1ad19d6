// Builds WAV files byte by byte, so tests can write well-formed and
// malformed ones alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorril::testing {

// Tests fill this by position, as in {1, 1, 16000, 24, data}, so reordering the members would
// silently change their meaning.
struct WavSpec {
  uint16_t format_tag = 1;  // 1 PCM, 3 float
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  uint16_t bits = 16;
  std::string data;              // raw sample bytes
  // Wider than the 32-bit field, so -1 stays distinct from 0xFFFFFFFF, which a test writes as a
  // size.
  int64_t data_size_field = -1;  // -1: the real size
};

// Low byte first, as RIFF requires: 0x1234 becomes 34 12.
inline void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
inline void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string wav_bytes(const WavSpec& w) {
  std::string s = "RIFF";
  // The 36 counts "WAVE" (4), the fmt chunk (8 + 16) and the data header (8). It follows the real
  // data even when data_size_field overrides the chunk size.
  put32(s, static_cast<uint32_t>(36 + w.data.size()));
  s += "WAVEfmt ";
  put32(s, 16);
  put16(s, w.format_tag);
  put16(s, w.channels);
  put32(s, w.sample_rate);
  // Integer division: 12 bits count as one byte, and zero channels give an alignment of 0.
  uint32_t align = uint32_t{w.channels} * (w.bits / 8);
  put32(s, w.sample_rate * align);
  put16(s, static_cast<uint16_t>(align));
  put16(s, w.bits);
  s += "data";
  put32(s, w.data_size_field >= 0 ? static_cast<uint32_t>(w.data_size_field)
                                  : static_cast<uint32_t>(w.data.size()));
  s += w.data;
  return s;
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) put16(s, static_cast<uint16_t>(v));
  return s;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of this statement, so the file can be read on return.
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_wav(const std::filesystem::path& p, const std::vector<int16_t>& samples,
                      uint32_t rate = 16000, uint16_t channels = 1) {
  WavSpec w;
  w.sample_rate = rate;
  w.channels = channels;
  w.data = pcm16(samples);
  write_file(p, wav_bytes(w));
}

}  // namespace quorril::testing
