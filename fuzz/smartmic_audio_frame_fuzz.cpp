// Binary frames from a phone as audio. A frame is audio exactly when its
// first byte is the marker; its samples are the little-endian pairs after
// it, a last odd byte left out.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.h"
#include "smartmic/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorril::smartmic;
  const std::span<const uint8_t> frame(data, size);
  auto samples = decode_audio_frame(frame);
  FUZZ_CHECK(samples.has_value() == (size > 0 && data[0] == kAudioMarker));
  if (!samples) return 0;
  FUZZ_CHECK(samples->size() == (size - 1) / 2);
  for (size_t i = 0; i < samples->size(); ++i) {
    const auto lo = static_cast<uint16_t>(data[1 + 2 * i]);
    const auto hi = static_cast<uint16_t>(data[2 + 2 * i]);
    FUZZ_CHECK(static_cast<uint16_t>((*samples)[i]) == static_cast<uint16_t>(lo | (hi << 8)));
  }
  return 0;
}
