/*
 * Checks the WAV reader end to end: each input is built in memory, written to a temporary
 * directory and read back through read_wav_16. One test varies the header fields and compares
 * exact error texts, the other makes the sizes or the structure disagree with the bytes present.
 * Both reuse one path, so each write replaces the file before it.
 */
#include <gtest/gtest.h>

#include "pipeline/wav_reader.h"
#include "core/fs.h"
#include "wav_fixture.h"

namespace quorril::audio {
namespace {

using testing::WavSpec;

TEST(WavReader, ReadsSixteenBitSamplesAndRejectsWhatItCannotUse) {
  fs::TempDir dir;
  auto path = dir.path() / "a.wav";
  struct Case {
    const char* name;
    WavSpec spec;
    const char* error;  // null: readable
  } cases[] = {
      {"mono 16-bit", {1, 1, 16000, 16, testing::pcm16({1, -2, 3})}, nullptr},
      {"24-bit", {1, 1, 16000, 24, std::string(9, '\0')}, "Expected 16 bits per sample, found 24"},
      {"8-bit", {1, 1, 16000, 8, std::string(3, '\0')}, "Expected 16 bits per sample, found 8"},
      {"32-bit float",
       {3, 1, 16000, 32, std::string(8, '\0')},
       "Expected 16 bits per sample, found 32"},
      {"16-bit float",
       {3, 1, 16000, 16, std::string(4, '\0')},
       "Expected Int sample format, found Float"},
      {"no channels", {1, 0, 16000, 16, std::string(4, '\0')}, "Malformed WAV file: no channels"},
      {"rate too low",
       {1, 1, 30, 16, std::string(4, '\0')},
       "Unsupported sample rate 30 Hz (expected 31 to 768000)"},
      {"rate too high",
       {1, 1, 4000000000u, 16, std::string(4, '\0')},
       "Unsupported sample rate 4000000000 Hz (expected 31 to 768000)"},
      {"odd bit depth",
       {1, 1, 16000, 12, std::string(4, '\0')},
       "Malformed WAV file: 12 bits per sample"},
      {"unknown format", {85, 1, 16000, 16, std::string(4, '\0')}, "Unsupported WAV format tag 85"},
  };
  // A 32-bit float file breaks two rules and must report its bit depth, so the order of the
  // reader's checks matters here.
  for (const auto& c : cases) {
    testing::write_file(path, testing::wav_bytes(c.spec));
    auto r = read_wav_16(path);
    // The expected samples are fixed, so another readable case must also hold 1, -2, 3.
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
      EXPECT_EQ(r->samples, (std::vector<int16_t>{1, -2, 3}));
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().full(), c.error) << c.name;
    }
  }
}

TEST(WavReader, SizesFromTheFileAreCheckedAgainstItsLength) {
  fs::TempDir dir;
  auto path = dir.path() / "a.wav";
  // A data size that claims 4 GiB: only the bytes present are read.
  WavSpec open_ended{1, 1, 16000, 16, testing::pcm16({5, 6}), 0xFFFFFFFF};
  testing::write_file(path, testing::wav_bytes(open_ended));
  auto r = read_wav_16(path);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->samples, (std::vector<int16_t>{5, 6}));

  // A fmt chunk whose size runs past the end of the file.
  std::string bytes = testing::wav_bytes({1, 1, 16000, 16, ""});
  // Bytes 16 to 19 hold the fmt chunk size, after "RIFF", the file size, "WAVE" and "fmt ".
  // Little-endian, they now read 0x7FFFFFFF in a file of 44 bytes.
  bytes[16] = '\xff';
  bytes[17] = '\xff';
  bytes[18] = '\xff';
  bytes[19] = '\x7f';
  testing::write_file(path, bytes);
  r = read_wav_16(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Malformed WAV file: bad fmt chunk");

  // The first string ends before the 12-byte RIFF header does; the second is long enough but lacks
  // the signature.
  for (std::string junk : {std::string("RIFF"), std::string("hello world, not audio at all")}) {
    testing::write_file(path, junk);
    EXPECT_FALSE(read_wav_16(path).ok());
  }
  // The explicit length keeps the zero bytes, at which a plain C string would end. The header is
  // complete but no chunk follows it.
  testing::write_file(path, std::string("RIFF\x04\0\0\0WAVE", 12));
  r = read_wav_16(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "Malformed WAV file: no fmt chunk");
  EXPECT_FALSE(read_wav_16(dir.path() / "missing.wav").ok());
}

}  // namespace
}  // namespace quorril::audio
