/*
 * Takes a command call from a page, decides whether the calling window and page may make it, runs
 * it and answers through the responder. invoke_handler is the entry: names starting with `shell:`
 * go to shell_operation, which works on services looked up in the app state, while other names
 * must be in kNames and are then looked up in the command table. Results pass through answer,
 * which resolves with the JSON value or rejects with the text built by reply_text. Synchronous
 * handlers run on the calling thread; asynchronous ones run in the background and answer later.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include <thread>
#include <unordered_set>

#include "commands/command.h"
#include "core/worker_threads.h"
#include "core/log.h"
#include "clipboard/clipboard.h"
#include "platform/app_control.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/window.h"

namespace quorril::app {
namespace {

constexpr const char* kTarget = "quorril_lib";

// A name missing here is unknown to invoke_handler even when a handler is registered for it, so a
// new command needs an entry in this list as well as in the command table.
const std::vector<std::string_view> kNames = {
    // Settings and persistence
    "get_all_settings",
    "set_show_in_dock",
    "set_copy_to_clipboard",
    "set_auto_insert",
    "set_paste_method",
    "set_persist_history",
    "get_current_language",
    "set_current_language",
    "set_log_level",
    "set_keep_recordings",
    "set_remove_hesitations",
    "get_linux_session_type",
    "get_linux_distro_info",
    "is_pacman_managed",
    "get_output_volume_unsupported_reason",
    "dismiss_wayland_notice",
    "dismiss_wayland_clipboard_fallback",
    "get_layout_fallback_state",
    "check_accessibility_permission",
    "get_recent_transcriptions",
    "clear_history",
    "get_usage_stats",
    "get_onboarding_state",
    "set_onboarding_added_dictionary_word",
    "set_onboarding_congrats_dismissed",
    "set_onboarding_used_home_shortcut",
    "set_onboarding_transcribed_outside_app",
    "open_accessibility_settings",
    // Transcription engine
    "is_model_available",
    "get_model_path",
    // Audio capture and sound
    "get_mic_list",
    "get_current_mic_id",
    "set_current_mic_id",
    "get_current_mic_label",
    "get_recordings_dir",
    "set_sound_enabled",
    "set_sound_volume",
    "set_record_mode",
    "set_output_volume_while_recording",
    "set_lower_output_while_recording",
    // Text correction and formatting
    "get_dictionary",
    "set_dictionary",
    "export_dictionary",
    "import_dictionary",
    "get_formatting_settings",
    "set_formatting_settings",
    "validate_regex",
    // Recording pipeline
    "cancel_recording",
    // Application shell
    "set_overlay_mode",
    "set_overlay_position",
    "set_overlay_size",
    "get_streaming_preview",
    "set_streaming_preview",
    "set_streaming_text_settings",
    "get_recording_mode",
    "get_active_llm_prompt_name",
    "set_overlay_input_region",
    "hide_overlay_if_idle",
    "consume_pending_mode_flash",
    "consume_pending_result",
    "ack_result_panel_shown",
    "copy_result_text",
    "set_result_panel_mode",
    "set_result_panel_duration",
    "flash_text_in_overlay",
    "is_transform_processing",
    "set_tray_menu_labels",
    // Shortcuts and wake words
    "get_record_shortcut",
    "set_record_shortcut",
    "get_last_transcript_shortcut",
    "set_last_transcript_shortcut",
    "set_command_shortcut",
    "get_cancel_shortcut",
    "set_cancel_shortcut",
    "set_llm_mode_1_shortcut",
    "get_llm_mode_2_shortcut",
    "set_llm_mode_2_shortcut",
    "get_llm_mode_3_shortcut",
    "set_llm_mode_3_shortcut",
    "get_llm_mode_4_shortcut",
    "set_llm_mode_4_shortcut",
    "set_llm_transform_shortcut",
    "set_voice_mode_toggle_shortcut",
    "suspend_transcription",
    "resume_transcription",
    "start_shortcut_capture",
    "stop_shortcut_capture",
    "get_wake_word_enabled",
    "set_wake_word_enabled",
    "get_wake_word_record",
    "set_wake_word_record",
    "get_llm_mode_wake_word",
    "set_llm_mode_wake_word",
    "get_wake_word_command",
    "set_wake_word_command",
    "get_wake_word_cancel",
    "set_wake_word_cancel",
    "get_wake_word_validate",
    "set_wake_word_validate",
    "get_wake_word_submit",
    "set_wake_word_submit",
    "get_silence_timeout_ms",
    "set_silence_timeout_ms",
    "get_auto_enter_after_wake_word",
    "set_auto_enter_after_wake_word",
    "get_command_shortcut",
    "get_llm_mode_1_shortcut",
    "get_llm_transform_shortcut",
    "get_voice_mode_toggle_shortcut",
    // Language-model post-processing
    "set_llm_connect_settings",
    "store_remote_api_key",
    "has_remote_api_key",
    "get_remote_api_key_masked",
    "get_pending_remote_origin",
    "confirm_remote_origin",
    "test_llm_connection",
    "fetch_ollama_models",
    "pull_ollama_model",
    "test_remote_connection",
    "fetch_remote_models",
    "get_llm_connect_settings",
    // Local HTTP API
    "set_api_enabled",
    "set_api_port",
    "start_http_api_server",
    "get_http_api_status",
    "stop_http_api_server",
    "get_api_enabled",
    "get_api_port",
    // SmartMic
    "get_smartmic_enabled",
    "set_smartmic_enabled",
    "get_smartmic_port",
    "set_smartmic_port",
    "get_smartmic_relay_enabled",
    "set_smartmic_relay_enabled",
    "get_smartmic_relay_url",
    "set_smartmic_relay_url",
    "get_smartmic_machine_id",
    "set_smartmic_machine_id",
    "set_smartmic_machine_id_enabled",
    "get_smartmic_token_ttl_hours",
    "set_smartmic_token_ttl_hours",
    "get_smartmic_bind_address",
    "set_smartmic_bind_address",
    "start_smartmic_server",
    "get_smartmic_qr_code",
    "get_smartmic_pairing_url",
    "get_paired_devices",
    "remove_paired_device",
    "reset_smartmic_tokens",
    "list_smartmic_network_interfaces",
    "get_smartmic_hostname",
    "stop_smartmic_server",
    "get_smartmic_machine_id_enabled",
    // Configuration import and export
    "read_quorril_file",
    "write_quorril_file",
};

// Built from kNames on the first call and deliberately never freed, so a thread still running
// during exit can look names up. The views point at string literals, which live as long as the
// program.
const std::unordered_set<std::string_view>& name_set() {
  static const auto* set = new std::unordered_set<std::string_view>(kNames.begin(), kNames.end());
  return *set;
}

// The command table's argument errors name the key; the pages also want the
// command: "invalid args `key` for command `name`: ...".
std::string reply_text(const Error& error, std::string_view command) {
  // With the command `set_api_port`, "invalid args `port` for command: missing" becomes "invalid
  // args `port` for command `set_api_port`: missing". Text that does not start with the prefix, or
  // lacks the marker, passes through unchanged.
  std::string text = error.full();
  const std::string marker = " for command: ";
  if (text.rfind("invalid args `", 0) == 0) {
    auto at = text.find(marker);
    if (at != std::string::npos) {
      text.replace(at, marker.size(), fmt::format(" for command `{}`: ", command));
    }
  }
  return text;
}

// Uses the responder exactly once, to resolve or to reject. `command` is a view, so the string
// behind it must live until this returns.
void answer(const platform::Responder& responder, Result<nlohmann::json> result,
            std::string_view command) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(reply_text(result.error(), command));
  }
}

bool from_app_page(const platform::InvokeRequest& r) {
  // The added slash ends the host part: an address that merely begins with the same characters as
  // the origin and then goes on does not match, and neither does the bare origin without a slash.
  // rfind with position 0 is a plain starts-with test.
  std::string prefix = std::string(platform::kAppOrigin) + "/";
  return r.origin_url.rfind(prefix, 0) == 0;
}

// ---- the shell's own operations for the main window -------------------------

Result<nlohmann::json> shell_operation(const AppHandle& app, const commands::Invocation& inv,
                                       std::string_view op) {
  using nlohmann::json;
  auto& state = app.state();
  // Turns a service that is not registered into an error such as "Dialogs is not available". The
  // result wraps the pointer, which is why the calls below dereference twice, as in
  // (*a)->enable().
  auto need = [](auto ptr, const char* what) -> Result<decltype(ptr)> {
    if (!ptr) return Error(std::string(what) + " is not available");
    return ptr;
  };
  if (op == "autostart_enable" || op == "autostart_disable" || op == "autostart_is_enabled") {
    auto a = need(state.get<platform::Autostart>(), "Start at login");
    if (!a) return std::move(a).error();
    if (op == "autostart_is_enabled") {
      auto r = (*a)->is_enabled();
      if (!r) return std::move(r).error();
      return json(*r);
    }
    // The enclosing condition leaves only enable and disable at this point, so anything but
    // `autostart_enable` means disable.
    auto r = op == "autostart_enable" ? (*a)->enable() : (*a)->disable();
    if (!r) return std::move(r).error();
    return json(nullptr);
  }
  // A page asks about its own window.
  if (op == "window_shows_transparency") {
    auto w = need(state.get<platform::WindowService>(), "Windows");
    if (!w) return std::move(w).error();
    // The window label comes from the request and not from the arguments, so a page cannot ask
    // about another window. That is what lets invoke_handler open this operation to windows other
    // than main.
    auto r = (*w)->shows_transparency(inv.window);
    if (!r) return std::move(r).error();
    return json(*r);
  }
  if (op == "clipboard_write_text") {
    auto text = commands::string_arg(inv, "text");
    if (!text) return std::move(text).error();
    auto r = clipboard::write_clipboard_text(app, *text);
    if (!r) return std::move(r).error();
    return json(nullptr);
  }
  if (op == "clipboard_read_text") {
    // Has its own branch so that the page receives this specific message instead of "Unknown shell
    // operation".
    return Error("Reading the clipboard is not available");
  }
  if (op == "dialog_open" || op == "dialog_save") {
    auto d = need(state.get<platform::Dialogs>(), "Dialogs");
    if (!d) return std::move(d).error();
    // The dialog options are optional, and one of the wrong type is skipped without an error:
    // `multiple` given as the string "yes" leaves o.multiple at its default.
    platform::FileDialogOptions o;
    if (auto v = commands::optional_arg(inv, "title"); v && v->is_string()) o.title = *v;
    if (auto v = commands::optional_arg(inv, "defaultPath"); v && v->is_string()) {
      o.default_path = *v;
    }
    if (auto v = commands::optional_arg(inv, "multiple"); v && v->is_boolean()) o.multiple = *v;
    if (auto v = commands::optional_arg(inv, "directory"); v && v->is_boolean()) o.directory = *v;
    if (auto v = commands::optional_arg(inv, "filters"); v && v->is_array()) {
      // contains() has to come before the lookup, because operator[] on a const JSON object with a
      // missing key is undefined. It also returns false for an entry that is not an object; such
      // an entry still adds a filter, with its fields left at their defaults.
      for (const auto& f : *v) {
        platform::FileFilter filter;
        if (f.contains("name") && f["name"].is_string()) filter.name = f["name"];
        if (f.contains("extensions") && f["extensions"].is_array()) {
          for (const auto& e : f["extensions"]) {
            if (e.is_string()) filter.extensions.push_back(e);
          }
        }
        o.filters.push_back(std::move(filter));
      }
    }
    if (op == "dialog_save") {
      auto r = (*d)->save_file(o);
      if (!r) return std::move(r).error();
      // An empty optional, meaning that no path came back, is a normal outcome and becomes null
      // instead of an error.
      return *r ? json(**r) : json(nullptr);
    }
    auto r = (*d)->open_file(o);
    if (!r) return std::move(r).error();
    if (!*r) return json(nullptr);
    // The shape of the answer follows the request and not the number of files: one chosen file
    // a.txt gives ["a.txt"] with `multiple` and "a.txt" without it. The emptiness test below keeps
    // front() from being called on an empty list.
    if (o.multiple) return json(**r);
    return (*r)->empty() ? json(nullptr) : json((*r)->front());
  }
  if (op == "opener_open_url" || op == "opener_reveal_item_in_dir" || op == "opener_open_path") {
    auto o = need(state.get<platform::Opener>(), "The opener");
    if (!o) return std::move(o).error();
    // The argument's name depends on the operation: `url` for opening an address, `path` for the
    // other two.
    const char* key = op == "opener_open_url" ? "url" : "path";
    auto target = commands::string_arg(inv, key);
    if (!target) return std::move(target).error();
    auto r = op == "opener_open_url"    ? (*o)->open_url(*target)
             : op == "opener_open_path" ? (*o)->open_path(*target)
                                        : (*o)->reveal_item_in_dir(*target);
    if (!r) return std::move(r).error();
    return json(nullptr);
  }
  if (op == "process_exit" || op == "process_restart") {
    auto c = need(state.get<platform::AppControl>(), "Process control");
    if (!c) return std::move(c).error();
    if (op == "process_restart") {
      (*c)->request_restart();
    } else {
      // The exit code is 0 unless `code` is a JSON integer: 3 gives 3, while "3" or 2.5 leaves 0.
      int code = 0;
      if (auto v = commands::optional_arg(inv, "code"); v && v->is_number_integer()) {
        code = v->get<int>();
      }
      (*c)->request_exit(code);
    }
    return json(nullptr);
  }
  // Self-update is driven by the pages only and has nothing to offer here.
  if (op == "updater_check") return json(nullptr);
  // A check answers null, which is no failure, but a request to download or install is an error
  // because there is nothing to act on.
  if (op == "updater_download" || op == "updater_install" || op == "updater_download_and_install") {
    return Error("No update is available");
  }
  // An unknown operation is still answered here, and invoke_handler returns true for it, so the
  // shell does not add its own command-not-found reply.
  return Error(fmt::format("Unknown shell operation {}", op));
}

}  // namespace

const std::vector<std::string_view>& command_names() { return kNames; }

bool is_known_command(std::string_view name) { return name_set().count(name) > 0; }

// For these names invoke_handler tests the page's origin but not the window, so an application
// page in a window other than main may call them.
bool takes_file_path(std::string_view name) {
  return name == "export_dictionary" || name == "import_dictionary" ||
         name == "read_quorril_file" || name == "write_quorril_file";
}

// invoke_handler does not consult this list; it looks at whether the registered command has an
// async handler. Keep the two in step when a command changes kind.
bool is_async_command(std::string_view name) {
  return name == "stop_http_api_server" || name == "stop_smartmic_server" ||
         name == "test_llm_connection" || name == "fetch_ollama_models" ||
         name == "pull_ollama_model" || name == "test_remote_connection" ||
         name == "fetch_remote_models";
}

// A return of true means that the responder was used or has been handed to a background thread;
// false means that it was not touched and the caller must answer.
bool invoke_handler(const AppHandle& app, platform::InvokeRequest request,
                    platform::Responder responder) {
  QLOG_DEBUG(kTarget, "Command {} from {}", request.command, request.window);
  // Arguments that are not an object, such as null or an array, are replaced by an empty object,
  // so handlers can look keys up without testing the type first.
  commands::Invocation inv{app, request.args.is_object() ? request.args : nlohmann::json::object(),
                           request.window, request.origin_url};
  constexpr std::string_view kShellPrefix = "shell:";
  if (request.command.rfind(kShellPrefix, 0) == 0) {
    std::string_view op_name = std::string_view(request.command).substr(kShellPrefix.size());
    bool own_window = op_name == "window_shows_transparency";
    // From an application page, the window `overlay` may call shell:window_shows_transparency but
    // not shell:dialog_open. A page from another origin is refused both, even inside main.
    if ((request.window != "main" && !own_window) || !from_app_page(request)) {
      QLOG_WARN(kTarget, "Refused {} from the window {}", request.command, request.window);
      responder.reject(fmt::format("{} is only allowed from the main window", request.command));
      return true;
    }
    std::string op = request.command.substr(kShellPrefix.size());
    // The operation is passed without its prefix, but answer gets the full name, so that argument
    // errors name the command as the page called it.
    answer(responder, shell_operation(app, inv, op), request.command);
    return true;
  }
  if (!is_known_command(request.command)) return false;
  if (takes_file_path(request.command) && !from_app_page(request)) {
    QLOG_WARN(kTarget, "Refused {} from {}", request.command, request.origin_url);
    responder.reject(
        fmt::format("{} is only accepted from the application's own pages", request.command));
    return true;
  }
  auto command = commands::CommandTable::instance().find(request.command);
  if (!command) {
    responder.reject(fmt::format("Command {} is not available in this build", request.command));
    return true;
  }
  if (command->async) {
    // Copied because the answer may come after this function has returned and `request` is gone;
    // the callback below holds its own copies of the name and the responder.
    std::string name = request.command;
    auto handler = command->async;
    // Needed because inv is moved into the lambda inside the same call: the order in which
    // arguments are evaluated is not fixed, so passing inv.app there could read a handle that was
    // already moved from.
    AppHandle app = inv.app;
    bool started = run_in_background(app, [inv = std::move(inv), handler, responder, name] {
      handler(inv, [responder, name](Result<nlohmann::json> r) {
        answer(responder, std::move(r), name);
      });
    });
    // When no thread was started, the handler never runs, so the page has to be answered here or
    // it would wait forever.
    if (!started) responder.reject(fmt::format("{}: the program is ending", name));
    return true;
  }
  // Keeps an exception thrown by a handler, for example by a JSON type mismatch, from escaping
  // into the shell; the page gets a rejection with its text.
  try {
    answer(responder, command->sync(inv), request.command);
  } catch (const std::exception& e) {
    responder.reject(fmt::format("{} failed: {}", request.command, e.what()));
  }
  return true;
}

}  // namespace quorril::app
