/*
 * Follows incoming WebSocket frames through a small state machine that keeps its place between
 * calls, so a header may be split across reads at any byte. Payload is skipped unread, and a frame
 * announcing more than the limit sets a failure that lasts.
 */
#include "smartmic/frame_limit.h"

namespace quorril::smartmic {

bool FrameScanner::feed(const uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n && !failed_) {
    switch (part_) {
      case Part::First:
        ++i;
        part_ = Part::Second;
        break;
      case Part::Second: {
        uint8_t b = data[i++];
        masked_ = (b & 0x80) != 0;
        uint8_t len = b & 0x7F;
        length_ = 0;
        if (len < 126) {
          length_ = len;
          need_ = masked_ ? 4 : 0;
          part_ = masked_ ? Part::Mask : Part::Payload;
        } else {
          need_ = len == 126 ? 2 : 8;
          part_ = Part::Length;
        }
        if (part_ != Part::Length && length_ > limit_) failed_ = true;
        if (part_ == Part::Payload && length_ == 0) part_ = Part::First;
        break;
      }
      case Part::Length:
        // The extended length arrives high byte first: 0x01 then 0x00 gives 256.
        length_ = (length_ << 8) | data[i++];
        if (--need_ == 0) {
          if (length_ > limit_) failed_ = true;
          need_ = masked_ ? 4 : 0;
          part_ = masked_ ? Part::Mask : (length_ ? Part::Payload : Part::First);
        }
        break;
      case Part::Mask:
        ++i;
        if (--need_ == 0) part_ = length_ ? Part::Payload : Part::First;
        break;
      case Part::Payload: {
        // Skips what this buffer holds; the remainder stays in length_ for the next call.
        uint64_t skip = std::min<uint64_t>(length_, n - i);
        i += static_cast<size_t>(skip);
        length_ -= skip;
        if (length_ == 0) part_ = Part::First;
        break;
      }
    }
  }
  return !failed_;
}

}  // namespace quorril::smartmic
