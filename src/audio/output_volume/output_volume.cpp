/*
 * Lowers the master volume for a recording and puts it back afterwards, with a marker file as the
 * memory that survives the process. lower_output_volume() first settles an older marker, then sets
 * the new level, returns a record of it and writes the same record to the file.
 * restore_lowered_output() works from the record in memory and restore_output_volume() from the
 * file. Both apply restore_rule(), whose result decides about the marker: it is kept as long as
 * the current level cannot be read.
 */
#include "audio/output_volume/output_volume.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "audio/helpers.h"
#include "core/fs.h"
#include "core/json_io.h"
#include "core/log.h"
#include "platform/master_volume.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {
constexpr const char* kLog = "quorril_lib::audio::output_volume::output_volume";
constexpr const char* kPlatformLog = "quorril_lib::audio::output_volume::platform";
constexpr const char* kMarkerName = "output-volume-restore.json";
// In basis points: a level up to 2.5 percentage points away from the one set still counts as
// unmoved.
constexpr uint32_t kUserMoveTolerance = 250;

// Best effort: the error_code overload keeps a file system failure from throwing, and the outcome
// is ignored.
void delete_marker(const AppHandle& app) {
  auto path = output_volume_marker_path(app);
  if (std::error_code ec; path.ok()) std::filesystem::remove(*path, ec);
}

// The restore rule; false when the level could not be read (nothing done).
bool restore_rule(const AppHandle& app, const LoweredOutput& record) {
  auto current = get_output_volume(app);
  if (!current) return false;
  // Only a record with exactly one applied level can be compared with the master level. Any other
  // record leaves the volume alone and counts as settled.
  if (record.applied.size() == 1) {
    const uint32_t a = record.applied.front();
    // The levels are unsigned, so the smaller is subtracted from the larger. With 4000 applied, a
    // current level of 3800 differs by 200 and the original is restored; at 4300 the difference is
    // 300 and the user's level stays.
    const uint32_t diff = a > *current ? a - *current : *current - a;
    if (diff <= kUserMoveTolerance) {
      if (record.original.empty()) {
        QLOG_DEBUG(kLog, "No output volume to restore");
        return true;
      }
      // A failed set is logged and still counts as settled; only an unreadable level asks for a
      // later retry.
      if (!set_output_volume(app, record.original.front()).ok()) {
        QLOG_DEBUG(kPlatformLog, "Failed to restore output volume");
      }
      return true;
    }
  }
  QLOG_DEBUG(kLog, "Output volume changed since it was lowered, keeping the user value");
  return true;
}

std::string levels_text(const std::vector<uint32_t>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// All or nothing: one element that is not accepted as a level fails the whole list. An empty array
// is valid and gives an empty list, which restore_rule() handles.
Result<std::vector<uint32_t>> read_levels(const json::Json& v, const char* key) {
  if (!v.is_array()) return Error(fmt::format("\"{}\" is not an array", key));
  std::vector<uint32_t> out;
  for (const auto& e : v) {
    auto n = json::int_value<uint32_t>(e);
    if (!n) return Error(fmt::format("\"{}\" holds a value that is not a level", key));
    out.push_back(*n);
  }
  return out;
}

}  // namespace

std::optional<uint32_t> get_output_volume(const AppHandle& app) {
  auto volume = app.state().get<platform::MasterVolume>();
  if (!volume) {
    QLOG_DEBUG(kPlatformLog, "Output volume COM call failed: {}", "no master volume service");
    return std::nullopt;
  }
  auto level = volume->get_level();
  if (!level.ok()) {
    QLOG_DEBUG(kPlatformLog, "Output volume COM call failed: {}", level.error().full());
    return std::nullopt;
  }
  return *level;
}

Result<void> set_output_volume(const AppHandle& app, uint32_t basis_points) {
  auto volume = app.state().get<platform::MasterVolume>();
  if (!volume) {
    QLOG_DEBUG(kPlatformLog, "Output volume COM call failed: {}", "no master volume service");
    return Error("no master volume service");
  }
  auto r = volume->set_level(basis_points);
  if (!r.ok()) QLOG_DEBUG(kPlatformLog, "Output volume COM call failed: {}", r.error().full());
  return r;
}

Result<std::filesystem::path> output_volume_marker_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir.ok()) return dir.error();
  if (auto r = fs::create_dir_all(*dir); !r.ok()) return r.error();
  return *dir / kMarkerName;
}

std::string lowered_output_to_json(const LoweredOutput& record) {
  // The ordered variant keeps the keys in insertion order, so the fields appear in the file in the
  // order written here.
  nlohmann::ordered_json j;
  j["target"] = record.target;
  j["original"] = record.original;
  j["applied"] = record.applied;
  // An absent application is written as null, which the parser treats like a missing key.
  j["application"] =
      record.application ? nlohmann::ordered_json(*record.application) : nlohmann::ordered_json();
  return j.dump();
}

Result<LoweredOutput> parse_lowered_output(std::string_view text) {
  // A repeated key makes the marker invalid, so it is never left open which of two levels applies.
  auto parsed = json::parse_json_strict(text, {.reject_duplicate_keys = true});
  if (!parsed.ok()) return parsed.error();
  const auto& j = *parsed;
  if (!j.is_object()) return Error("the marker is not a JSON object");
  LoweredOutput out;
  // Checked up front so that the lookups below find their keys and the error names the missing
  // field. "application" is not in the list because it is optional.
  for (const char* key : {"target", "original", "applied"}) {
    if (!j.contains(key)) return Error(fmt::format("missing field `{}`", key));
  }
  if (!j["target"].is_string()) return Error("\"target\" is not a string");
  out.target = j["target"].get<std::string>();
  auto original = read_levels(j["original"], "original");
  if (!original.ok()) return original.error();
  out.original = std::move(original).value();
  auto applied = read_levels(j["applied"], "applied");
  if (!applied.ok()) return applied.error();
  out.applied = std::move(applied).value();
  if (j.contains("application") && !j["application"].is_null()) {
    if (!j["application"].is_string()) return Error("\"application\" is not a string or null");
    out.application = j["application"].get<std::string>();
  }
  return out;
}

// For log lines only; the parser does not read this form. The doubled braces are fmt's escape for
// literal ones. A level of 8000 lowered to 1600 shows as original: [8000], applied: [1600],
// application: None.
std::string lowered_output_debug(const LoweredOutput& record) {
  return fmt::format(
      "LoweredOutput {{ target: \"{}\", original: {}, applied: {}, application: {} }}",
      record.target, levels_text(record.original), levels_text(record.applied),
      record.application ? fmt::format("Some(\"{}\")", *record.application) : "None");
}

std::optional<LoweredOutput> lower_output_volume(const AppHandle& app, uint32_t percent) {
  // A marker left by an earlier run (the level could not be read then) is
  // settled first, so its original level is not lost under the new one.
  if (auto path = output_volume_marker_path(app); path.ok() && std::filesystem::exists(*path)) {
    restore_output_volume(app);
  }
  auto current = get_output_volume(app);
  if (!current) {
    QLOG_DEBUG(kLog, "Output volume not lowered, recording continues at full volume");
    return std::nullopt;
  }
  // The product is formed in 64 bits so that it cannot overflow, and the division comes last and
  // truncates. A level of 7500 at 30 percent becomes 2250; a request for 95 percent is capped at
  // 80 and gives 6000.
  const uint32_t applied = static_cast<uint32_t>(static_cast<uint64_t>(*current) *
                                                 std::min<uint32_t>(percent, 80) / 100);
  if (!set_output_volume(app, applied).ok()) {
    QLOG_DEBUG(kLog, "Output volume not lowered, recording continues at full volume");
    return std::nullopt;
  }
  LoweredOutput record{"", {*current}, {applied}, std::nullopt};
  QLOG_DEBUG(kLog, "Lowered output volume: {}", lowered_output_debug(record));
  // A marker that cannot be written is only logged: the volume is already lowered, and the
  // returned record still lets this run restore it.
  auto path = output_volume_marker_path(app);
  if (!path.ok()) {
    QLOG_DEBUG(kLog, "Failed to persist output volume marker: {}", path.error().full());
  } else {
    auto written = fs::write_file_atomic(*path, lowered_output_to_json(record), 0600);
    if (!written.ok())
      QLOG_DEBUG(kLog, "Failed to persist output volume marker: {}", written.error().full());
  }
  return record;
}

void restore_output_volume_platform(const AppHandle& app, const LoweredOutput& record) {
  (void)restore_rule(app, record);
}

void restore_lowered_output(const AppHandle& app, std::optional<LoweredOutput>& slot) {
  if (!slot) return;
  LoweredOutput record = std::move(*slot);
  // Moving from an optional leaves it engaged, so only the reset makes a second call find the slot
  // empty.
  slot.reset();
  // When the level cannot be read (the sound server went away), the marker
  // stays so that the exit or the next recording puts the volume back.
  if (restore_rule(app, record)) delete_marker(app);
}

void restore_output_volume(const AppHandle& app) {
  auto path = output_volume_marker_path(app);
  if (!path.ok()) return;
  auto text = fs::read_file(*path);
  // A missing marker is the ordinary case: nothing is restored and the removal at the end finds
  // nothing to delete. A marker that cannot be parsed is removed there too, so it is not examined
  // again on each start.
  if (text.ok()) {
    auto record = parse_lowered_output(*text);
    if (!record.ok()) {
      QLOG_DEBUG(kLog, "Discarding unreadable output volume marker: {}", record.error().full());
    } else {
      QLOG_DEBUG(kLog, "Restoring output volume left over by a previous run");
      if (!restore_rule(app, *record)) {
        QLOG_DEBUG(kLog, "Output volume unreadable, keeping the marker for a later restore");
        return;
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

}  // namespace quorril::audio
