/*
 * Finds the cheapest way to divide a text among the QR modes by dynamic programming, then searches
 * for the smallest symbol that holds the result. A forward pass keeps the lowest cost of ending in
 * each mode after each character, a backward pass recovers the modes, and runs of equal modes
 * become segments. Since header sizes depend on the version, encode_shortest repeats the division
 * for every version it tries.
 */
#include "smartmic/qr_segments.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace quorril::smartmic {
namespace {

using qrcodegen::QrSegment;

// The values 0 to 2 are indexes into the cost and width tables, so they must match the order of
// the rows there. kNone marks a mode that cannot hold a character.
enum Mode : int { kByte = 0, kAlnum = 1, kNumeric = 2, kNone = -1 };

bool is_alnum(unsigned char c) {
  // Lower-case letters are not in the QR alphanumeric set, so they can only go into byte segments.
  static constexpr std::string_view kSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  return kSet.find(static_cast<char>(c)) != std::string_view::npos;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int count_bits(Mode m, int version) {
  // The width of the count field grows at versions 10 and 27. A byte segment's count takes 8 bits
  // at version 9 but 16 at version 10.
  int range = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  static constexpr int kBits[3][3] = {{8, 16, 16}, {9, 11, 13}, {10, 12, 14}};
  return kBits[m][range];
}

}  // namespace

std::vector<QrSegment> optimal_segments_for_version(std::string_view text, int version) {
  size_t n = text.size();
  std::vector<QrSegment> out;
  if (n == 0) return out;
  // Costs in sixths of a bit; a segment's header is paid when it starts.
  std::array<int64_t, 3> head{};
  // The 4 is the mode indicator. At version 1 a byte header costs (4 + 8) * 6 = 72 and a numeric
  // one (4 + 10) * 6 = 84.
  for (int m = 0; m < 3; ++m) head[m] = (4 + count_bits(static_cast<Mode>(m), version)) * 6;
  std::array<int64_t, 3> prev = head;
  // A quarter of the maximum leaves room to add costs to it without overflow.
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max() / 4;
  std::vector<std::array<int, 3>> char_modes(n, {kNone, kNone, kNone});
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::array<int64_t, 3> cur = {kInf, kInf, kInf};
    // Sixths keep the costs whole: a byte is 8 bits (48), an alphanumeric character 5.5 (33) and a
    // digit 10/3 (20). Ten digits at version 1 cost 84 + 200 = 284 as numeric against 72 + 480 =
    // 552 as bytes.
    cur[kByte] = prev[kByte] + 48;
    char_modes[i][kByte] = kByte;
    if (is_alnum(c)) {
      cur[kAlnum] = prev[kAlnum] + 33;
      char_modes[i][kAlnum] = kAlnum;
    }
    if (is_digit(c)) {
      cur[kNumeric] = prev[kNumeric] + 20;
      char_modes[i][kNumeric] = kNumeric;
    }
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        if (char_modes[i][k] == kNone) continue;
        // A segment ends on a whole bit, so the cost is rounded up to a multiple of 6 before the
        // next header is added. One digit costs 20, rounded to 24, which is the 4 bits it really
        // takes.
        int64_t switched = (cur[k] + 5) / 6 * 6 + head[j];
        if (switched < cur[j]) {
          cur[j] = switched;
          char_modes[i][j] = char_modes[i][k];
        }
      }
    }
    prev = cur;
  }
  int best = 0;
  for (int m = 1; m < 3; ++m) {
    if (prev[m] < prev[best]) best = m;
  }
  std::vector<int> modes(n);
  int cur_mode = best;
  for (size_t i = n; i-- > 0;) {
    // char_modes[i][m] is the mode character i is written in when the best path goes on in mode m,
    // so following it from the end yields every character's mode.
    cur_mode = char_modes[i][cur_mode];
    modes[i] = cur_mode;
  }
  size_t start = 0;
  // i runs one past the end so that the last run is written out as well.
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && modes[i] == modes[start]) continue;
    std::string part(text.substr(start, i - start));
    if (modes[start] == kNumeric) {
      out.push_back(QrSegment::makeNumeric(part.c_str()));
    } else if (modes[start] == kAlnum) {
      out.push_back(QrSegment::makeAlphanumeric(part.c_str()));
    } else {
      out.push_back(QrSegment::makeBytes(std::vector<uint8_t>(part.begin(), part.end())));
    }
    start = i;
  }
  return out;
}

qrcodegen::QrCode encode_shortest(std::string_view text, qrcodegen::QrCode::Ecc ecl) {
  for (int version = 1; version <= 40; ++version) {
    try {
      // Minimum and maximum version are the same, so the library either fits this division or
      // throws, and the loop moves on. The -1 lets it choose the mask.
      return qrcodegen::QrCode::encodeSegments(optimal_segments_for_version(text, version), ecl,
                                               version, version, -1, false);
    } catch (const qrcodegen::data_too_long&) {
    }
  }
  throw qrcodegen::data_too_long("data too long");
}

}  // namespace quorril::smartmic
