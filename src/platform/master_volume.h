// The master volume of the default output (render) device, as unsigned
// basis points: the device's volume scalar (0.0 to 1.0) times 10,000,
// rounded. One level for all channels; setting it keeps the balance.
// Thread-safe; each call opens and releases what it needs.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace quorril::platform {

class MasterVolume {
 public:
  virtual ~MasterVolume() = default;
  MasterVolume() = default;
  MasterVolume(const MasterVolume&) = delete;
  MasterVolume& operator=(const MasterVolume&) = delete;

  // The current level, or the sound system's error text.
  virtual Result<uint32_t> get_level() = 0;
  // Sets the level (clamped to 10,000), or the sound system's error text.
  virtual Result<void> set_level(uint32_t basis_points) = 0;
};

}  // namespace quorril::platform
