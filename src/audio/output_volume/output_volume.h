// Lowering of the system output volume while a recording runs, and its
// restore. Every lowering is also written to the marker file
// output-volume-restore.json in the application data directory, so that a run
// that ended before putting the volume back (a crash, a forced exit) is
// repaired at the next start or exit. The level goes through the
// platform::MasterVolume registered in the application state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::audio {

// One lowering. `target` and `application` are unused on this platform
// (empty / absent); `original` and `applied` hold one level each.
struct LoweredOutput {
  std::string target;
  std::vector<uint32_t> original;
  std::vector<uint32_t> applied;
  std::optional<std::string> application;

  bool operator==(const LoweredOutput&) const = default;
};

// The master level of the default output in basis points, or nothing when it
// cannot be read (logged at debug level). Also the capability probe of the
// settings page.
std::optional<uint32_t> get_output_volume(const AppHandle& app);
// Sets the master level. Fails with the sound system's error (logged).
Result<void> set_output_volume(const AppHandle& app, uint32_t basis_points);

// Lowers the level to current × min(percent, 80) / 100 and writes the marker.
// Nothing when the level cannot be read or set.
std::optional<LoweredOutput> lower_output_volume(const AppHandle& app, uint32_t percent);

// Puts the original level back unless the user moved the volume by more
// than 250 basis points since the lowering.
void restore_output_volume_platform(const AppHandle& app, const LoweredOutput& record);

// Takes the lowering out of `slot` (so it runs at most once), restores it and
// deletes the marker. Nothing when the slot is empty. The recorder record's
// release calls this first.
void restore_lowered_output(const AppHandle& app, std::optional<LoweredOutput>& slot);

// Restores from a marker left by an earlier run (setup and the exit hook).
// A marker is kept while the level cannot be read yet (the sound server may
// not be up), so a later call retries it; an unreadable marker is deleted.
void restore_output_volume(const AppHandle& app);

// <app data>/output-volume-restore.json, the directory created when missing.
Result<std::filesystem::path> output_volume_marker_path(const AppHandle& app);

// The marker's compact JSON and its strict reader.
std::string lowered_output_to_json(const LoweredOutput& record);
Result<LoweredOutput> parse_lowered_output(std::string_view text);
std::string lowered_output_debug(const LoweredOutput& record);

}  // namespace quorril::audio
