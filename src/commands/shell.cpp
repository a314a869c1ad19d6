/*
 * Serves the overlay, the result panel, the tray and several single settings. Setters check their
 * arguments, save through save_change and, where the overlay is affected, update it afterwards;
 * they do so whatever the save's outcome, which is returned last. A pending result or mode flash
 * can be collected once: the call takes the value under its mutex and leaves the slot empty.
 * Collecting or acknowledging a result also raises the overlay's generation counter. Input
 * rectangles take the longest path, from JSON through range checks to a task posted to the main
 * thread.
 */
#include "commands/shell.h"

#include <fmt/format.h>

#include <limits>

#include "overlay/dependencies.h"
#include "overlay/overlay.h"
#include "overlay/tray.h"
#include "platform/main_thread.h"
#include "platform/window.h"
#include "settings/settings.h"

namespace quorril::commands::shell {
namespace {

using settings::AppSettings;

// For example, key "secs" and text "x" give "invalid args `secs` for command: x".
Error invalid(std::string_view key, std::string_view what) {
  return Error(fmt::format("invalid args `{}` for command: {}", key, what));
}

// Accepts whole numbers from 0 up to and including max. A missing key and a value of the wrong
// kind give different error texts.
Result<uint64_t> unsigned_arg(const Invocation& inv, std::string_view key, uint64_t max) {
  auto v = optional_arg(inv, key);
  if (!inv.args.is_object() || !inv.args.contains(key)) {
    return invalid(key, fmt::format("command requires key `{}`", key));
  }
  const Json& j = inv.args.at(std::string(key));
  // The JSON library stores integers as signed or unsigned depending on how the value was made, so
  // both forms are tried. A negative number passes neither test, and 5.0 is a floating-point value
  // and is refused too.
  if (j.is_number_unsigned() && j.get<uint64_t>() <= max) return j.get<uint64_t>();
  if (j.is_number_integer() && j.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(j.get<int64_t>()) <= max) {
    return static_cast<uint64_t>(j.get<int64_t>());
  }
  return invalid(key, "invalid type, expected a non-negative integer in range");
}

Result<int32_t> i32_value(const Json& j, std::string_view key) {
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    // Unsigned numbers also count as integers, and a huge one turns negative when read as int64_t:
    // 18446744073709551615 would become -1 and pass the range test below. Checking the unsigned
    // value first prevents that.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
      return invalid(key, "integer out of range");
    }
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  return invalid(key, "invalid type, expected a 32-bit integer");
}

// Accepts 0 to 4294967295 in either integer form. The sign is tested before the upper limit, so -1
// is refused and never wraps to a large number.
Result<uint32_t> u32_value(const Json& j, std::string_view key) {
  if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(j.get<uint64_t>());
  }
  if (j.is_number_integer() && j.get<int64_t>() >= 0 && j.get<int64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(j.get<int64_t>());
  }
  return invalid(key, "invalid type, expected an unsigned 32-bit integer");
}

// Saves one change; returns the save error text (or null).
Result<Json> save_change(const Invocation& inv, const std::function<void(AppSettings&)>& change) {
  // The change works on the record handed in by update_settings, and true reports that it needs
  // saving.
  auto r = settings::update_settings(inv.app, [&](AppSettings& s) {
    change(s);
    return true;
  });
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

// The flags are copied one by one, so a new member of OnboardingState reaches the page only once
// it is added here.
Json onboarding_json(const settings::OnboardingState& o) {
  nlohmann::ordered_json j;
  j["used_home_shortcut"] = o.used_home_shortcut;
  j["transcribed_outside_app"] = o.transcribed_outside_app;
  j["added_dictionary_word"] = o.added_dictionary_word;
  j["congrats_dismissed"] = o.congrats_dismissed;
  return Json::parse(j.dump());
}

Result<Json> set_onboarding_flag(const Invocation& inv, bool settings::OnboardingState::*flag) {
  auto r = settings::update_settings(inv.app, [&](AppSettings& s) {
    // A flag that is already set reports no change, so repeated calls have nothing to save. The
    // reply still carries the current state. Flags only go from false to true here.
    if (s.onboarding.*flag) return false;
    s.onboarding.*flag = true;
    return true;
  });
  if (!r) return std::move(r).error();
  return onboarding_json(r->onboarding);
}

// The two JSON types keep their members in different containers, so the value is converted by
// writing it out as text and parsing it again.
Json ordered_to_json(const nlohmann::ordered_json& j) { return Json::parse(j.dump()); }

}  // namespace

// ---- settings getters and setters ---------------------------------------------

Result<Json> get_api_enabled(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).api_enabled);
}
Result<Json> get_api_port(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).api_port);
}
Result<Json> get_command_shortcut(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).command_shortcut);
}
Result<Json> get_llm_mode_1_shortcut(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).llm_mode_1_shortcut);
}
Result<Json> get_voice_mode_toggle_shortcut(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).voice_mode_toggle_shortcut);
}
Result<Json> get_llm_transform_shortcut(const Invocation& inv) {
  // The limit is left wide open so that too large an index gets its own message below: 4 gives
  // "Invalid mode index", while -1 gives the type error from unsigned_arg.
  auto index = unsigned_arg(inv, "index", std::numeric_limits<uint64_t>::max());
  if (!index) return std::move(index).error();
  if (*index > 3) return Error("Invalid mode index");
  auto s = settings::load_settings(inv.app);
  // The index counts from 0, so 0 selects the first transform shortcut and 3 the fourth. The
  // pointers refer into s, which must live until the reply is built. A fifth shortcut needs both a
  // new entry here and a higher limit above.
  const std::string* bindings[] = {&s.llm_transform_1_shortcut, &s.llm_transform_2_shortcut,
                                   &s.llm_transform_3_shortcut, &s.llm_transform_4_shortcut};
  return Json(*bindings[*index]);
}
Result<Json> set_lower_output_while_recording(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled) return std::move(enabled).error();
  return save_change(inv, [&](AppSettings& s) { s.lower_output_while_recording = *enabled; });
}
Result<Json> set_onboarding_used_home_shortcut(const Invocation& inv) {
  return set_onboarding_flag(inv, &settings::OnboardingState::used_home_shortcut);
}
Result<Json> set_onboarding_transcribed_outside_app(const Invocation& inv) {
  return set_onboarding_flag(inv, &settings::OnboardingState::transcribed_outside_app);
}
Result<Json> open_accessibility_settings(const Invocation&) { return Json(nullptr); }

// ---- overlay -------------------------------------------------------------------

Result<Json> set_overlay_mode(const Invocation& inv) {
  auto mode = string_arg(inv, "mode");
  if (!mode) return std::move(mode).error();
  if (*mode != "hidden" && *mode != "always" && *mode != "recording") {
    return Error("Invalid overlay mode");
  }
  auto saved = save_change(inv, [&](AppSettings& s) { s.overlay_mode = *mode; });
  // Only "always" brings the overlay up now. Both "hidden" and "recording" take it away at once,
  // even if it was showing under the previous mode.
  if (*mode == "always") {
    overlay::schedule_overlay_show(inv.app, &overlay::present_recording_overlay);
  } else {
    overlay::hide_recording_overlay(inv.app);
  }
  return saved;
}

Result<Json> set_overlay_position(const Invocation& inv) {
  auto position = string_arg(inv, "position");
  if (!position) return std::move(position).error();
  if (*position != "top" && *position != "bottom") return Error("Invalid overlay position");
  auto saved = save_change(inv, [&](AppSettings& s) { s.overlay_position = *position; });
  // The call receives only the application handle and not the position, so the save has to come
  // first for the new value to be found in the settings.
  overlay::ensure_overlay_geometry(inv.app);
  return saved;
}

Result<Json> set_overlay_size(const Invocation& inv) {
  auto size = string_arg(inv, "size");
  if (!size) return std::move(size).error();
  if (*size != "small" && *size != "medium" && *size != "large") {
    return Error("Invalid overlay size");
  }
  // As with the position, the size is saved before the geometry is brought up to date. The overlay
  // page is then sent the size name itself.
  auto saved = save_change(inv, [&](AppSettings& s) { s.overlay_size = *size; });
  overlay::ensure_overlay_geometry(inv.app);
  overlay::emit_to_overlay(inv.app, "overlay-size-changed", *size);
  return saved;
}

Result<Json> get_streaming_preview(const Invocation& inv) {
  return Json(settings::load_settings(inv.app).streaming_preview);
}

Result<Json> set_streaming_preview(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled) return std::move(enabled).error();
  return save_change(inv, [&](AppSettings& s) { s.streaming_preview = *enabled; });
}

Result<Json> set_streaming_text_settings(const Invocation& inv) {
  // All three numbers are read before anything is saved, so one bad value leaves the other two
  // settings unchanged as well.
  auto width = unsigned_arg(inv, "textWidth", UINT32_MAX);
  if (!width) return std::move(width).error();
  auto font = unsigned_arg(inv, "fontSize", UINT32_MAX);
  if (!font) return std::move(font).error();
  auto lines = unsigned_arg(inv, "maxLines", UINT32_MAX);
  if (!lines) return std::move(lines).error();
  // One update covers the three fields, so they are saved together. The casts lose nothing,
  // because unsigned_arg has already limited each value to UINT32_MAX.
  auto saved = save_change(inv, [&](AppSettings& s) {
    s.streaming_text_width = static_cast<uint32_t>(*width);
    s.streaming_font_size = static_cast<uint32_t>(*font);
    s.streaming_max_lines = static_cast<uint32_t>(*lines);
  });
  overlay::ensure_overlay_geometry(inv.app);
  // The event names its fields with underscores, unlike the command's arguments: "textWidth" comes
  // in and "text_width" goes out.
  nlohmann::ordered_json payload;
  payload["text_width"] = *width;
  payload["font_size"] = *font;
  payload["max_lines"] = *lines;
  overlay::emit_to_overlay(inv.app, "streaming-text-settings-changed", ordered_to_json(payload));
  return saved;
}

Result<Json> get_recording_mode(const Invocation& inv) {
  return Json(
      overlay::recording_kind(overlay::overlay_dependencies(inv.app).processing_mode(inv.app)));
}

Result<Json> get_active_llm_prompt_name(const Invocation& inv) {
  auto name = overlay::overlay_dependencies(inv.app).active_llm_prompt_name(inv.app);
  // Null tells the page that no prompt name is available; it is not an error.
  return name ? Json(*name) : Json(nullptr);
}

Result<Json> set_overlay_input_region(const Invocation& inv) {
  if (!inv.args.is_object() || !inv.args.contains("rects")) {
    return invalid("rects", "command requires key `rects`");
  }
  const Json& list = inv.args.at("rects");
  if (!list.is_array()) return invalid("rects", "invalid type, expected a list of rectangles");
  std::vector<overlay::InputRect> rects;
  // A rectangle may be an object with named fields or a list in the order x, y, width, height, so
  // [0, 0, 200, 40] equals {"x": 0, "y": 0, "width": 200, "height": 40}.
  for (const Json& item : list) {
    const Json *x, *y, *w, *h;
    if (item.is_object()) {
      // Every field is checked first, because at() throws when a key is missing.
      for (const char* k : {"x", "y", "width", "height"}) {
        if (!item.contains(k)) return invalid("rects", fmt::format("missing field `{}`", k));
      }
      x = &item.at("x"), y = &item.at("y"), w = &item.at("width"), h = &item.at("height");
    } else if (item.is_array() && item.size() == 4) {
      x = &item[0], y = &item[1], w = &item[2], h = &item[3];
    } else {
      return invalid("rects", "invalid type, expected an object or a list of four numbers");
    }
    // Positions may be negative but sizes may not: [-10, 0, 200, 40] is accepted and [0, 0, -1,
    // 40] is refused.
    auto rx = i32_value(*x, "rects");
    auto ry = i32_value(*y, "rects");
    auto rw = u32_value(*w, "rects");
    auto rh = u32_value(*h, "rects");
    // One bad value refuses the whole list. Nothing has been handed on yet, so the region in use
    // stays as it was.
    if (!rx) return std::move(rx).error();
    if (!ry) return std::move(ry).error();
    if (!rw) return std::move(rw).error();
    if (!rh) return std::move(rh).error();
    rects.push_back({*rx, *ry, *rw, *rh});
  }
  auto windows = inv.app.state().get<platform::WindowService>();
  // With no overlay window there is nothing to apply the region to, so the list is dropped and the
  // answer is null. Malformed input has already failed by this point.
  if (!windows || !windows->exists(overlay::kOverlayLabel)) return Json(nullptr);
  auto main = inv.app.state().get<platform::MainThread>();
  if (!main) return Error("event loop is not running");
  AppHandle app = inv.app;
  // The task may run after this handler has returned, so it owns its copy of the handle and the
  // rectangles. It is mutable so that it can move the list onward. A null reply means the task was
  // posted, not that the region is already in place.
  auto posted = main->post([app, rects = std::move(rects)]() mutable {
    overlay::store_input_region(app, std::move(rects));
  });
  if (!posted) return std::move(posted).error();
  return Json(nullptr);
}

Result<Json> hide_overlay_if_idle(const Invocation& inv) {
  overlay::hide_overlay_when_idle(inv.app);
  return Json(nullptr);
}

Result<Json> is_transform_processing(const Invocation& inv) {
  return Json(overlay::overlay_dependencies(inv.app).transform_processing(inv.app));
}

// ---- result panel and mode flash -----------------------------------------------

Result<Json> consume_pending_mode_flash(const Invocation& inv) {
  auto& f = overlay::pending_flash(inv.app);
  // The lock covers both taking and clearing the text, so two callers cannot collect the same
  // flash.
  std::lock_guard lock(f.mu);
  std::optional<std::string> text = std::move(f.text);
  // Moving from an optional leaves it engaged, so without the reset the next call would return a
  // leftover string and not null.
  f.text.reset();
  return text ? Json(*text) : Json(nullptr);
}

Result<Json> consume_pending_result(const Invocation& inv) {
  auto& st = overlay::overlay_state(inv.app);
  // The counter goes up even when no result is waiting, so code that remembers an earlier
  // generation can tell that the page has called since.
  st.generation.fetch_add(1);
  std::optional<overlay::PendingResult> taken;
  {
    // The mutex is held only while the result is moved out; turning it into JSON happens after the
    // lock is released. As with the flash text, the reset is what empties the slot.
    std::lock_guard lock(st.pending_mu);
    taken = std::move(st.pending);
    st.pending.reset();
  }
  if (!taken) return Json(nullptr);
  return ordered_to_json(overlay::serialize_pending_result(*taken));
}

// Raises the same counter as consume_pending_result but leaves a pending result where it is.
Result<Json> ack_result_panel_shown(const Invocation& inv) {
  overlay::overlay_state(inv.app).generation.fetch_add(1);
  return Json(nullptr);
}

Result<Json> copy_result_text(const Invocation& inv) {
  auto text = string_arg(inv, "text");
  if (!text) return std::move(text).error();
  auto r = overlay::overlay_dependencies(inv.app).write_clipboard_text(inv.app, *text);
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> set_result_panel_mode(const Invocation& inv) {
  auto mode = string_arg(inv, "mode");
  if (!mode) return std::move(mode).error();
  // An unknown mode is stored as "command" and does not fail, unlike in set_overlay_mode.
  std::string value =
      (*mode == "command_llm" || *mode == "off" || *mode == "all") ? *mode : "command";
  return save_change(inv, [&](AppSettings& s) { s.result_panel_mode = value; });
}

Result<Json> set_result_panel_duration(const Invocation& inv) {
  auto secs = unsigned_arg(inv, "secs", std::numeric_limits<uint64_t>::max());
  if (!secs) return std::move(secs).error();
  // Any non-negative number is accepted and then brought into range. The same adjusted value is
  // saved and sent to the overlay, so the two agree when the save succeeds.
  uint64_t clamped = overlay::panel_duration_secs(*secs);
  auto saved = save_change(inv, [&](AppSettings& s) { s.result_panel_duration_secs = clamped; });
  overlay::emit_to_overlay(inv.app, "result-panel-settings-changed",
                           Json{{"durationSecs", clamped}});
  return saved;
}

Result<Json> flash_text_in_overlay(const Invocation& inv) {
  auto text = string_arg(inv, "text");
  if (!text) return std::move(text).error();
  overlay::show_mode_flash(inv.app, *text);
  return Json(nullptr);
}

// ---- tray ------------------------------------------------------------------------

Result<Json> set_tray_menu_labels(const Invocation& inv) {
  // All three labels are required and read before the tray is touched, so a missing one changes
  // nothing.
  auto show = string_arg(inv, "show");
  if (!show) return std::move(show).error();
  auto copy = string_arg(inv, "copyLastTranscript");
  if (!copy) return std::move(copy).error();
  auto quit = string_arg(inv, "quit");
  if (!quit) return std::move(quit).error();
  auto r = overlay::set_tray_menu_labels(inv.app, *show, *copy, *quit);
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

}  // namespace quorril::commands::shell

// Functions come from the nested shell namespace through the using directive, as the block stands
// outside it. A new handler can be called by the page only once it has an entry here.
QUORRIL_REGISTER_COMMANDS(shell) {
  using namespace quorril::commands::shell;
  table.add_sync("get_api_enabled", get_api_enabled);
  table.add_sync("get_api_port", get_api_port);
  table.add_sync("get_command_shortcut", get_command_shortcut);
  table.add_sync("get_llm_mode_1_shortcut", get_llm_mode_1_shortcut);
  table.add_sync("get_voice_mode_toggle_shortcut", get_voice_mode_toggle_shortcut);
  table.add_sync("get_llm_transform_shortcut", get_llm_transform_shortcut);
  table.add_sync("set_lower_output_while_recording", set_lower_output_while_recording);
  table.add_sync("set_onboarding_used_home_shortcut", set_onboarding_used_home_shortcut);
  table.add_sync("set_onboarding_transcribed_outside_app", set_onboarding_transcribed_outside_app);
  table.add_sync("open_accessibility_settings", open_accessibility_settings);
  table.add_sync("set_overlay_mode", set_overlay_mode);
  table.add_sync("set_overlay_position", set_overlay_position);
  table.add_sync("set_overlay_size", set_overlay_size);
  table.add_sync("get_streaming_preview", get_streaming_preview);
  table.add_sync("set_streaming_preview", set_streaming_preview);
  table.add_sync("set_streaming_text_settings", set_streaming_text_settings);
  table.add_sync("get_recording_mode", get_recording_mode);
  table.add_sync("get_active_llm_prompt_name", get_active_llm_prompt_name);
  table.add_sync("set_overlay_input_region", set_overlay_input_region);
  table.add_sync("hide_overlay_if_idle", hide_overlay_if_idle);
  table.add_sync("is_transform_processing", is_transform_processing);
  table.add_sync("consume_pending_mode_flash", consume_pending_mode_flash);
  table.add_sync("consume_pending_result", consume_pending_result);
  table.add_sync("ack_result_panel_shown", ack_result_panel_shown);
  table.add_sync("copy_result_text", copy_result_text);
  table.add_sync("set_result_panel_mode", set_result_panel_mode);
  table.add_sync("set_result_panel_duration", set_result_panel_duration);
  table.add_sync("flash_text_in_overlay", flash_text_in_overlay);
  table.add_sync("set_tray_menu_labels", set_tray_menu_labels);
}
