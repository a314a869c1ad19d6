/*
 * Answers the page's commands for the microphone, sounds, output volume and recordings folder. The
 * setters check their arguments before changing anything and return the first error; they then go
 * through save_change, except the microphone choice, which is handed to the audio module. The
 * getters ask the settings or the audio module on each call and keep nothing here. The block at
 * the end puts the handlers in the command table under the names the page calls.
 */
#include "commands/audio.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/helpers.h"
#include "audio/microphone.h"
#include "settings/settings.h"
#include "shortcuts/registry.h"

namespace quorril::commands::audio {
namespace {

// An integer argument that must fit an unsigned byte, as the pages send the
// percent settings.
Result<uint8_t> u8_arg(const Invocation& inv, std::string_view key) {
  auto v = int_arg(inv, key);
  if (!v.ok()) return v.error();
  // The range is checked on the 64-bit value, before the cast: 256 would otherwise narrow to 0 and
  // pass as a valid percentage.
  if (*v < 0 || *v > 255) {
    return Error(fmt::format(
        "invalid args `{}` for command: invalid value: integer `{}`, expected u8", key, *v));
  }
  return static_cast<uint8_t>(*v);
}

// Reads an argument that may be left out. A missing key and an explicit null both give an empty
// optional, while another type, such as a number, is an error; an empty string stays a value.
Result<std::optional<std::string>> optional_string_arg(const Invocation& inv,
                                                       std::string_view key) {
  auto v = optional_arg(inv, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) {
    return Error(
        fmt::format("invalid args `{}` for command: invalid type, expected a string or null", key));
  }
  return std::optional<std::string>(v->get<std::string>());
}

// Applies one change through update_settings and answers null, or the update's error. The callback
// returns true whatever the change did, even when the new value equals the old one.
Result<Json> save_change(const Invocation& inv,
                         const std::function<void(settings::AppSettings&)>& change) {
  auto r = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    change(s);
    return true;
  });
  if (!r.ok()) return r.error();
  return Json(nullptr);
}

// An unset value reaches the page as null, not as an empty string.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<Json> get_mic_list(const Invocation& inv) {
  Json list = Json::array();
  for (const auto& e : quorril::audio::get_mic_list(inv.app)) {
    Json entry = Json::object();
    entry["id"] = e.id;
    entry["label"] = e.label;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<Json> get_current_mic_id(const Invocation& inv) {
  return optional_json(settings::load_settings(inv.app).mic_id);
}

Result<Json> get_current_mic_label(const Invocation& inv) {
  return optional_json(settings::load_settings(inv.app).mic_label);
}

Result<Json> set_current_mic_id(const Invocation& inv) {
  auto id = optional_string_arg(inv, "micId");
  if (!id.ok()) return id.error();
  auto label = optional_string_arg(inv, "micLabel");
  if (!label.ok()) return label.error();
  // Both arguments have been read by now, so a mistyped label cannot leave the id changed alone.
  if (auto r = quorril::audio::set_current_mic_id(inv.app, *id, *label); !r.ok()) return r.error();
  return Json(nullptr);
}

Result<Json> set_record_mode(const Invocation& inv) {
  auto mode = string_arg(inv, "mode");
  if (!mode.ok()) return mode.error();
  // The live shortcut bindings switch at once; a failed save is reported, so
  // the settings screen knows the choice will not survive a restart.
  quorril::shortcuts::apply_record_mode(inv.app, *mode);
  return save_change(inv, [&](settings::AppSettings& s) { s.record_mode = *mode; });
}

Result<Json> set_sound_enabled(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled.ok()) return enabled.error();
  return save_change(inv, [&](settings::AppSettings& s) { s.sound_enabled = *enabled; });
}

Result<Json> set_sound_volume(const Invocation& inv) {
  auto percent = u8_arg(inv, "percent");
  if (!percent.ok()) return percent.error();
  // A percentage that fits a byte is clamped rather than refused: 5 is stored as 10 and 150 as
  // 100, but 300 has already failed in u8_arg.
  const auto stored = static_cast<uint8_t>(std::clamp<int>(*percent, 10, 100));
  return save_change(inv, [&](settings::AppSettings& s) { s.sound_volume = stored; });
}

Result<Json> set_lower_output_while_recording(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled.ok()) return enabled.error();
  return save_change(inv,
                     [&](settings::AppSettings& s) { s.lower_output_while_recording = *enabled; });
}

Result<Json> set_output_volume_while_recording(const Invocation& inv) {
  auto percent = u8_arg(inv, "percent");
  if (!percent.ok()) return percent.error();
  // Only the top is capped: 0 stays 0, and 200 is stored as 80.
  const auto stored = std::min<uint8_t>(*percent, 80);
  return save_change(inv,
                     [&](settings::AppSettings& s) { s.output_volume_while_recording = stored; });
}

Result<Json> get_recordings_dir(const Invocation& inv) {
  auto dir = quorril::audio::ensure_recordings_dir(inv.app);
  if (!dir.ok()) return dir.error();
  return Json(dir->string());
}

}  // namespace quorril::commands::audio

QUORRIL_REGISTER_COMMANDS(audio) {
  using namespace quorril::commands::audio;
  table.add_sync("get_mic_list", get_mic_list);
  table.add_sync("get_current_mic_id", get_current_mic_id);
  table.add_sync("get_current_mic_label", get_current_mic_label);
  table.add_sync("set_current_mic_id", set_current_mic_id);
  table.add_sync("set_record_mode", set_record_mode);
  table.add_sync("set_sound_enabled", set_sound_enabled);
  table.add_sync("set_sound_volume", set_sound_volume);
  table.add_sync("set_lower_output_while_recording", set_lower_output_while_recording);
  table.add_sync("set_output_volume_while_recording", set_output_volume_while_recording);
  table.add_sync("get_recordings_dir", get_recordings_dir);
}
