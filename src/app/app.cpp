/*
 * Starts, runs and ends the program, either as a desktop application or as a one-shot command
 * without a shell. run_app chooses between the two from the arguments, fills the handle's state
 * registry, lets setup do the start and shutdown the end, and turns the outcome into the exit
 * code. A launch that finds another instance running forwards its arguments, and
 * handle_second_instance acts on them over there. The parts find each other through the registry,
 * so a service has to be registered before the step that looks it up.
 */
#include "app/app.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/assets.h"
#include "app/backends.h"
#include "app/dispatcher.h"
#include "app/wiring.h"
#include "audio/microphone.h"
#include "audio/output_volume/output_volume.h"
#include "audio/sound.h"
#include "core/fs.h"
#include "core/ignorable.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "core/utf8_path.h"
#include "core/worker_threads.h"
#include "dictionary/store.h"
#include "http_api/http_api.h"
#include "llm/connect_settings.h"
#include "llm/llm.h"
#include "model/model.h"
#include "overlay/overlay.h"
#include "overlay/tray.h"
#include "pipeline/audio.h"
#include "pipeline/chunk_worker.h"
#include "smartmic/input_bridge.h"
#include "smartmic/state.h"
#include "utils/input_session.h"
#include "wake_word/listener.h"
#include "platform/app_control.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/audio.h"
#include "platform/clipboard.h"
#include "platform/console.h"
#include "platform/input.h"
#include "platform/master_volume.h"
#include "platform/process.h"
#include "platform/local_peers.h"
#include "platform/main_thread.h"
#include "settings/settings.h"
#include "shortcuts/registry.h"
#include "shortcuts/state.h"
#include "utils/log_watchdog.h"

namespace quorril::app {
namespace stdfs = std::filesystem;
namespace {

constexpr const char* kImportTarget = "quorril_lib::cli::import";

// The start-up's own threads (a command given on the command line, which may
// wait for a recording to start or stop), a state object of the context that
// the exit closes first.
struct StartupWorkers {
  WorkerThreads threads{"start-up"};
};

// Used by setup to run a cold-start command and by shutdown, which closes the same object before
// it stops anything else.
WorkerThreads& startup_threads(const AppHandle& app) {
  return app.state().obtain<StartupWorkers>()->threads;
}

// Process control for runs without the desktop shell: the code is kept for
// run_app to return.
class HeadlessControl final : public platform::AppControl {
 public:
  // The first code stays: after a request with 1, a later request with 0 changes nothing, so a
  // failure is not hidden by an ordinary exit.
  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    if (!code_) code_ = code;
  }
  // There is no shell to start again here, so a restart counts as an exit with code 0 and
  // restart_requested stays false.
  void request_restart() override { request_exit(0); }
  std::optional<int> exit_requested() const override {
    std::lock_guard lock(mu_);
    return code_;
  }
  bool restart_requested() const override { return false; }

 private:
  mutable std::mutex mu_;
  // Empty until the first request; run_app reads an empty value as exit code 0.
  std::optional<int> code_;
};

// Only passes the request on and comes back, so the caller still has to return by itself, as setup
// does after each request. Without a registered AppControl nothing happens.
void request_exit(const AppHandle& app, int code) {
  if (auto c = app.state().get<platform::AppControl>()) c->request_exit(code);
}

// May be null, as in a run where no desktop shell was registered; callers test the result before
// using it.
std::shared_ptr<platform::WindowService> windows(const AppHandle& app) {
  return app.state().get<platform::WindowService>();
}

void hide_main_window(const AppHandle& app) {
  if (auto w = windows(app); w && w->exists("main")) (void)w->hide("main");
}

void out_line(const std::string& text) {
  platform::write_standard(platform::StandardStream::Output, text + "\n");
}
void err_line(const std::string& text) {
  platform::write_standard(platform::StandardStream::Error, text + "\n");
}

// A level name in any letter case, or nothing.
std::optional<log::Level> saved_level(const std::string& text) {
  // Lowers the ASCII letters alone, whatever the locale: "WARN" becomes "warn", and other bytes
  // reach parse_level unchanged.
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return log::parse_level(lower);
}

// The first occurrence of the flag decides. A flag that stands last has no value and gives the
// same empty result as a missing flag; otherwise the next argument is taken whatever it looks
// like.
std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Six ASCII characters, independent of the locale. No byte of a multi-byte UTF-8 sequence is among
// them, so trimming cannot cut a character in two.
bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The second loop stops at b, so a text of blanks alone ends with b equal to e and gives an empty
// string.
std::string trim_ascii(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_white(s[b])) ++b;
  while (e > b && is_white(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Shared by the cold start and the running instance. The caller gets the summary to print or log,
// or an error when either the import or the write to disk failed; applying the result to live
// state is left to live_reload.
Result<std::string> run_import(const AppHandle& app, const stdfs::path& file,
                               cli::ImportStrategy strategy) {
  auto summary = shell_dependencies(app).apply_config_import(app, file, strategy);
  if (!summary) return summary;
  // The stores are written before success is reported.
  if (auto f = flush_stores(app); !f) {
    return Error("Error: Failed to write the imported configuration", std::move(f).error());
  }
  return summary;
}

void start_http_api_at_boot(const AppHandle& app, const Error& error, uint16_t port) {
  // The text is built now and copied into the task, because error is a reference that may no
  // longer be valid when the task runs. Posting also keeps setup from waiting for the user to
  // close the dialog.
  std::string text = http_api_error_text(error, port);
  app.tasks().post([app, text] {
    if (auto d = app.state().get<platform::Dialogs>()) {
      (void)d->message(platform::MessageKind::Error, "Local API Error", text);
    }
  });
}

// The engine is loaded at start so the first dictation does not wait for it.
void preload_engine(const AppHandle& app) {
  // A failure is logged and not passed on, so a missing or unreadable model does not stop the
  // program from starting.
  if (auto r = audio::get_or_load_model(app); r) {
    QLOG_INFO(kLogTarget, "Transcription engine initialized and ready");
  } else {
    QLOG_INFO(kLogTarget, "Transcription engine will be loaded on first use: {}", r.error().full());
  }
}

// Brings a running instance in line with what an import has just written, so no restart is needed.
// Settings and dictionary are read back from their stores, and a step that fails is logged while
// the following ones still run.
void live_reload(const AppHandle& app) {
  const ShellDependencies& deps = shell_dependencies(app);
  shortcuts::start_shortcut_system(app);
  auto s = settings::load_settings(app);
  if (s.overlay_mode == "always") {
    overlay::schedule_overlay_show(app, &overlay::present_recording_overlay);
  } else {
    overlay::hide_recording_overlay(app);
  }
  overlay::ensure_overlay_geometry(app);
  // A level that cannot be read leaves the current one in force.
  if (auto level = saved_level(s.log_level)) log::set_max_level(*level);
  if (auto r = llm::emit_llm_settings_updated(app, llm::load_llm_connect_settings(app)); !r) {
    QLOG_WARN(kImportTarget, "Language-model settings not sent after CLI import: {}",
              r.error().full());
  }
  // The listener follows the imported switch: restarted with the imported
  // phrases when voice mode is on, stopped when the import turned it off.
  deps.stop_wake_word_listener(app);
  if (settings::load_settings(app).wake_word_enabled) deps.start_wake_word_listener(app);
  // The words in memory are replaced only after a successful read; on failure the old ones stay in
  // use, and "config-imported" is sent in either case.
  auto words = dictionary::load_dictionary(app);
  if (!words) {
    QLOG_ERROR(kImportTarget, "Failed to reload dictionary after CLI import: {}",
               words.error().full());
  } else if (auto dict = app.state().get<dictionary::Dictionary>()) {
    dictionary::set_dictionary_words(*dict, *words);
    (void)app.events()->emit_all("dictionary:updated", *words);
  }
  (void)app.events()->emit_all("config-imported", nullptr);
  QLOG_INFO(kImportTarget, "Hot-reload side effects applied after CLI import");
}

}  // namespace

// ---- small helpers -----------------------------------------------------------------

platform::WindowConfig main_window_config() {
  platform::WindowConfig c;
  c.label = "main";
  c.title = "Quorril";
  c.page = "index.html";
  c.width = 940;
  c.height = 768;
  c.min_width = 890;
  c.min_height = 720;
  // Created hidden. setup shows it near its end, and a start with --hidden or --autostart leaves
  // it so.
  c.visible = false;
  return c;
}

// Takes one word per line. "alpha\r\n\n beta" gives "alpha" and "beta": trimming removes the
// carriage return and the leading space, and the empty line is dropped.
std::vector<std::string> dictionary_file_words(std::string_view content) {
  std::vector<std::string> out;
  size_t pos = 0;
  // pos may equal the size, after a final newline or for empty content. substr accepts that
  // position and gives an empty line, find reports no newline, and the loop ends.
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line =
        content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string word = trim_ascii(line);
    if (!word.empty()) out.push_back(std::move(word));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Stored words keep their order and spelling, and a legacy word is added only if no word so far
// equals it in ASCII letters of either case. Stored "Foo" with legacy "foo", "Bar", "BAR" gives
// "Foo", "Bar", because each added word is compared with the later ones too.
std::vector<std::string> merge_legacy_words(std::vector<std::string> stored,
                                            const std::vector<std::string>& legacy) {
  for (const auto& word : legacy) {
    bool present = false;
    for (const auto& w : stored) {
      if (dictionary::ascii_case_insensitive_eq(w, word)) {
        present = true;
        break;
      }
    }
    if (!present) stored.push_back(word);
  }
  return stored;
}

// Makes the text for the user. A port in use is told apart by the error's kind and gets advice on
// choosing another; other errors are shown in full.
std::string http_api_error_text(const Error& error, uint16_t port) {
  if (error.kind() == "port_in_use") {
    return fmt::format(
        "Failed to start the local API on port {}.\n\nThe port is already used by another "
        "application.\n\nChoose another port in Extensions \u2192 Local API (between 1024 and "
        "65535).",
        port);
  }
  return fmt::format("Failed to start the local API: {}", error.full());
}

// Without a store service there is nothing to write, which counts as success.
Result<void> flush_stores(const AppHandle& app) {
  if (auto kv = app.state().get<KvStoreService>()) return kv->flush_all();
  return {};
}

bool is_one_shot(const std::vector<std::string>& args) {
  auto parsed = cli::parse_cli_args(args);
  // Arguments that do not parse count as one-shot too: setup then prints the error and asks for
  // exit code 1, and no desktop library is loaded for it.
  if (!parsed) return true;
  // The outer test is for a parse error, this one for a command line without a command, which
  // means an ordinary desktop start.
  if (!*parsed) return false;
  return std::holds_alternative<cli::Transcribe>(**parsed) ||
         std::holds_alternative<cli::Import>(**parsed) ||
         std::holds_alternative<cli::Quit>(**parsed);
}

void show_main_window(const AppHandle& app) {
  auto w = windows(app);
  if (!w || !w->exists("main")) {
    QLOG_WARN(kLogTarget, "Main window not found");
    return;
  }
  // The window is restored first and focused last, once it should be visible. A step that fails is
  // logged and the next is still tried.
  if (auto r = w->unminimize("main"); !r) {
    QLOG_WARN(kLogTarget, "Failed to unminimize window: {}", r.error().full());
  }
  if (auto r = w->show("main"); !r) {
    QLOG_ERROR(kLogTarget, "Failed to show window: {}", r.error().full());
  }
  if (auto r = w->set_focus("main"); !r) {
    QLOG_ERROR(kLogTarget, "Failed to focus window: {}", r.error().full());
  }
}

bool handle_window_event(const AppHandle& app, const std::string& label,
                         platform::WindowEvent event) {
  if (event == platform::WindowEvent::Unfocused && label == "main") {
    // A capture goes on reading the keyboard: once the settings screen is not
    // in front, the keys are meant for another window.
    if (auto s = app.state().get<shortcuts::ShortcutState>()) {
      // The flag is cleared before the list. The other way round, a key captured between the two
      // steps could stay in the list.
      s->capture_mode.store(false);
      std::lock_guard lock(s->captured_mu);
      s->captured_keys.clear();
    }
    return true;
  }
  if (event != platform::WindowEvent::CloseRequested) return true;
  // Closing hides the window whichever label it has, so the program lives on behind its tray icon.
  // The false returned below marks the request as dealt with here.
  if (auto w = windows(app)) (void)w->hide(label);
  if (auto s = app.state().get<shortcuts::ShortcutState>()) {
    // Both flags are cleared with the window, so that neither stays set while the screen it
    // belongs to is out of sight.
    s->suspended.store(false);
    s->capture_mode.store(false);
  }
  return false;
}

// ---- logging -------------------------------------------------------------------------

void configure_logging(const AppHandle& app, bool transcribe) {
  // Starts from an empty configuration, so a repeated call does not write each record twice.
  log::clear_sinks();
  log::clear_target_limits();
  log::set_max_level(log::Level::Trace);
  if (transcribe) {
    // Standard output is left to the transcript, which setup prints there. Such a run has no log
    // file and sends no records to pages.
    log::add_stream_sink(log::Stream::Stderr);
  } else {
    log::add_stream_sink(log::Stream::Stdout);
    // The web views: every record goes to the pages as "log-record".
    log::add_observer([weak = app.weak()](const log::Record& r) {
      // The observer holds the handle weakly, so logging does not keep the context alive; records
      // that come after its end are not sent.
      auto app = weak.lock();
      if (!app) return;
      nlohmann::json payload{{"level", std::string(log::level_name(r.level))},
                             {"target", std::string(r.target)},
                             {"message", std::string(r.message)}};
      (void)app->events()->emit_all("log-record", payload);
    });
    if (auto dir = app.log_dir()) {
      stdfs::path file = *dir / (std::string(kProductName) + ".log");
      std::error_code ec;
      stdfs::create_directories(*dir, ec);
      auto size = stdfs::file_size(file, ec);
      // The size is looked at before the file is opened: a log over the limit is deleted and
      // begins anew. file_size sets ec itself, so for a file that does not exist yet the removal
      // is skipped.
      if (!ec && size > utils::kLogFileLimit) stdfs::remove(file, ec);
      std::string error;
      // Without a file, logging goes on through standard output and the observer.
      if (!log::add_file_sink(file, &error)) {
        QLOG_WARN(kLogTarget, "Failed to open the log file {}: {}", file.string(), error);
      }
    }
  }
  struct Limit {
    const char* prefix;
    log::Level level;
  };
  const Limit limits[] = {
      {"onnxruntime", log::Level::Warn},
      {"onnxruntime::logging", log::Level::Warn},
      {"dbus", log::Level::Warn},
      {"tracing", log::Level::Warn},
      {"audio_decoder", log::Level::Warn},
      {"mp3_decoder", log::Level::Warn},
      {"input_simulation", log::Level::Info},
      {"http_client", log::Level::Info},
      {"http::connection", log::Level::Info},
      {"updater", log::Level::Info},
      {"clipboard", log::Level::Info},
  };
  // These limits are set per target and stay when setup or live_reload later changes the overall
  // level, so a debug level chosen by the user does not have to bring in the detail of these
  // libraries.
  for (const auto& l : limits) log::set_target_limit(l.prefix, l.level);
  // Until setup reads the saved level.
  log::set_max_level(transcribe ? log::Level::Error : log::Level::Info);
}

// ---- setup -----------------------------------------------------------------------------

Result<void> setup(const AppHandle& app, const std::vector<std::string>& args) {
  // There are two ways to stop early. A command that is finished, or a request that cannot be met,
  // is reported here, asks for an exit code and returns success; a returned Error means that the
  // start itself failed, and run_app prints it and ends with 1.
  const ShellDependencies& deps = shell_dependencies(app);
  // 1. Hidden start.
  bool hidden = cli::has_arg(args, "--hidden") || cli::has_arg(args, "--autostart");
  if (hidden) {
    QLOG_INFO(kLogTarget, "Starting minimized to tray (--autostart or --hidden)");
    hide_main_window(app);
  }
  // 2. Start at login is written anew when enabled.
  if (auto a = app.state().get<platform::Autostart>()) {
    // Enabling again writes the entry with the executable path that register_common found for this
    // run. A failed query is treated like a disabled start at login.
    if (auto enabled = a->is_enabled(); enabled && *enabled)
      warn_if_failed(a->enable(), kLogTarget, "Failed to register the start at login again");
  }
  // 3. The command line.
  auto parsed = cli::parse_cli_args(args);
  if (!parsed) {
    err_line(parsed.error().full());
    request_exit(app, 1);
    return {};
  }
  std::optional<cli::CliCommand> command = *parsed;
  std::optional<std::string> transcribe_file;
  if (command) {
    // Reached only when no running instance took the request, so there is nothing to quit but this
    // process.
    if (std::holds_alternative<cli::Quit>(*command)) {
      hide_main_window(app);
      request_exit(app, 0);
      return {};
    }
    // The process ends after the import, so no live_reload is needed. A relative path is resolved
    // against this process's own directory.
    if (auto* im = std::get_if<cli::Import>(&*command)) {
      hide_main_window(app);
      auto r = run_import(app, path_from_utf8(im->file_path), im->strategy);
      if (r) {
        out_line(*r);
        request_exit(app, 0);
      } else {
        err_line(r.error().full());
        request_exit(app, 1);
      }
      return {};
    }
    if (auto* t = std::get_if<cli::Transcribe>(&*command)) {
      // Put aside until step 12, because the transcription needs the model, the settings and the
      // dictionary that the next steps provide.
      transcribe_file = t->file_path;
      command.reset();
    }
  }
  // 4-7. Shared state of the recording road.
  app.state().manage(std::make_shared<model::Model>());
  audio::audio_state(app);
  wake_word::wake_word_state(app);
  overlay::pending_flash(app);
  // 8. One reading of the settings.
  settings::AppSettings s = settings::load_settings(app);
  // 9. Log level and the dictionary source.
  std::optional<std::vector<std::string>> words;
  if (transcribe_file) {
    // Only errors are logged by default, so a script sees little beside the transcript; the
    // verbose flags raise this to Debug. The saved level is not used for a transcription.
    log::set_max_level(cli::has_arg(args, "--verbose") || cli::has_arg(args, "-v")
                           ? log::Level::Debug
                           : log::Level::Error);
    // An empty list is not the same as no list: it keeps step 10 from loading the stored
    // dictionary. This flag is tested first and wins over --dictionary-file, and a
    // --dictionary-file without a path falls back to the stored words.
    if (cli::has_arg(args, "--no-dictionary")) {
      words = std::vector<std::string>{};
    } else if (auto file = arg_after(args, "--dictionary-file")) {
      auto content = fs::read_file(path_from_utf8(*file));
      if (!content) {
        err_line(fmt::format("Error: cannot read --dictionary-file {}: {}", *file,
                             content.error().full()));
        request_exit(app, 1);
        return {};
      }
      words = dictionary_file_words(*content);
    }
  } else if (auto level = saved_level(s.log_level)) {
    log::set_max_level(*level);
  }
  // 10. A word list of older versions moves into the dictionary store: the
  // merged list is on disk before the settings forget it.
  if (!words) {
    auto stored = dictionary::load_dictionary(app);
    // A dictionary that cannot be read ends the start.
    if (!stored) return std::move(stored).error();
    if (!s.dictionary.empty()) {
      auto merged = merge_legacy_words(*stored, s.dictionary);
      if (auto r = dictionary::save_dictionary(app, merged); !r) return r;
      // If the program stops after this write and before the settings are cleared, the words are
      // in both places. The next start merges them again, and merge_legacy_words adds no word
      // twice.
      if (auto r = flush_stores(app); !r) return r;
      s.dictionary.clear();
      // Clears this one field in the settings as update_settings hands them over. Writing s back
      // whole could undo a change made since it was read.
      auto cleared = settings::update_settings(app, [](settings::AppSettings& fresh) {
        fresh.dictionary.clear();
        return true;
      });
      if (!cleared) return std::move(cleared).error();
      stored = std::move(merged);
    }
    words = std::move(*stored);
  }
  // 11. The dictionary state.
  app.state().manage(std::make_shared<dictionary::Dictionary>(*words));
  // 12. Headless transcription.
  if (transcribe_file) {
    hide_main_window(app);
    // The command line is UTF-8 text on every system (Windows' code page
    // would read it otherwise).
    auto text = deps.transcribe_wav_file(app, path_from_utf8(*transcribe_file));
    // An empty transcript is a failure with code 1, like an error, so a script can go by the exit
    // code. Messages go to standard error and only the transcript to standard output.
    if (!text) {
      err_line(text.error().message());
      request_exit(app, 1);
    } else if (text->empty()) {
      err_line("Transcription produced no text");
      request_exit(app, 1);
    } else {
      out_line(*text);
      request_exit(app, 0);
    }
    return {};
  }
  // 13-15. Server and input-session state.
  http_api::http_api_state(app);
  smartmic::smartmic_state(app);
  utils::input_session_state(app);
  // 16. Engine preload.
  app.tasks().post([app] { preload_engine(app); });
  // 17. Tray.
  std::string icon = window_icon_png();
  // Unlike the servers further down, the tray is required: with the main window hidden it is the
  // way back to the program, so a missing icon or a failed build ends the start.
  if (icon.empty()) return Error("default_window_icon unavailable for tray idle");
  if (auto r = overlay::build_tray(app, {icon}, {recording_icon_png()},
                                   [weak = app.weak()] {
                                     // The tray's handler holds the handle weakly and does nothing
                                     // once the context is gone.
                                     auto app = weak.lock();
                                     if (!app) return;
                                     if (auto w = windows(*app); w && w->exists("main")) {
                                       (void)w->show("main");
                                       (void)w->set_focus("main");
                                     }
                                   });
      !r) {
    return r;
  }
  // 18. Overlay.
  overlay::create_recording_overlay(app);
  if (s.overlay_mode == "always") {
    overlay::schedule_overlay_show(app, &overlay::present_recording_overlay);
  }
  // 19-22. Shortcuts, sounds, output volume, microphone.
  register_key_services(app);
  shortcuts::start_shortcut_system(app);
  audio::SoundManager::start(app);
  audio::restore_output_volume(app);
  if (s.mic_id) {
    // The id is copied into the task, which may run after s has gone out of scope.
    app.tasks().post([app, id = *s.mic_id] { audio::migrate_mic_id(app, id); });
  }
  // 23. Local HTTP API.
  if (s.api_enabled) {
    // A local API that cannot start does not end the program: the failure is logged and shown in a
    // dialog, and the remaining steps go on.
    if (auto r = deps.start_http_api(app, s.api_port); !r) {
      QLOG_WARN(kLogTarget, "HTTP API not started at boot: {}", r.error().full());
      start_http_api_at_boot(app, r.error(), s.api_port);
    }
  }
  // 24. SmartMic.
  if (s.smartmic_enabled) smartmic::start_smartmic_server_at_boot(app, s.smartmic_port);
  // 25. Wake words, two seconds later.
  if (s.wake_word_enabled) {
    // The task carries its own copy of the start function and does not refer to deps. An exit
    // within the two seconds drops it when shutdown stops the tasks.
    app.tasks().post_after(std::chrono::seconds(2),
                           [app, start = deps.start_wake_word_listener] { start(app); });
  }
  // 26. Log watchdog.
  utils::start_log_watchdog(app, kProductName);
  // 27. Main window.
  if (!hidden) {
    QLOG_INFO(kLogTarget, "Showing main window (manual launch)");
    // Shown after the steps that can return an error, so a start that fails above does not bring
    // up a window first.
    show_main_window(app);
  }
  // 28. A command given on the command line.
  if (command) {
    QLOG_INFO(kLogTarget, "CLI dispatch (cold start): {}", cli::debug_form(*command));
    // Runs on a thread of its own, as the dispatch may wait for a recording while setup has to
    // return to the event loop. Handle, function and command are copied into it, since the locals
    // end with setup.
    startup_threads(app).run([app, dispatch = deps.dispatch, c = *command] { dispatch(app, c); });
  }
  return {};
}

// ---- the second instance ----------------------------------------------------------------

void handle_second_instance(const AppHandle& app, std::vector<std::string> args,
                            const std::string& cwd) {
  // Runs in the instance that was there first, on its main thread, with the arguments of the later
  // launch. Wrong arguments show the main window, as does a launch without a command unless it has
  // --hidden.
  auto parsed = cli::parse_cli_args(args);
  if (!parsed) {
    QLOG_ERROR(kLogTarget, "{}", parsed.error().full());
    show_main_window(app);
    return;
  }
  if (!*parsed) {
    if (!cli::has_arg(args, "--hidden")) show_main_window(app);
    return;
  }
  cli::CliCommand command = **parsed;
  if (auto* im = std::get_if<cli::Import>(&command)) {
    stdfs::path file = path_from_utf8(im->file_path);
    // The path was typed in the other process's directory: "backup/a.quorril" sent from "/tmp"
    // becomes "/tmp/backup/a.quorril". If the sender could not tell its directory, the path stays
    // relative to this process's own.
    if (file.is_relative() && !cwd.empty()) file = path_from_utf8(cwd) / file;
    auto r = run_import(app, file, im->strategy);
    // live_reload is left out after a failed import, so the running state stays as it was.
    if (!r) {
      QLOG_ERROR(kLogTarget, "CLI import failed: {}", r.error().full());
      return;
    }
    QLOG_INFO(kLogTarget, "CLI import (hot-reload): {}", *r);
    live_reload(app);
    return;
  }
  QLOG_INFO(kLogTarget, "CLI dispatch (hot): {}", cli::debug_form(command));
  // Takes the commands other than an import, a quit included. A transcription is not forwarded,
  // because run_app lets it skip the single-instance step.
  shell_dependencies(app).dispatch(app, command);
}

// ---- the start -------------------------------------------------------------------------

namespace {

// Registers what both the one-shot and the desktop runs need. It has to come before setup, which
// reads the settings and asks about the start at login.
void register_common(const AppHandle& app) {
  app.state().manage(std::make_shared<KvStoreService>());
  // If the path is unknown, the bare program name is used. The --autostart argument given here is
  // the one setup recognises as a hidden start.
  auto exe = app.executable_path();
  app.state().manage<platform::Autostart>(backends::autostart(
      kProductName, exe ? *exe : stdfs::path("quorril"), {"--autostart"}, "Quorril"));
}

}  // namespace

// Also called after a setup that returned early, and when the desktop shell failed to load before
// setup ran at all. That is why the services looked up here are tested for null and the local API
// is stopped only if it is running.
void shutdown(const AppHandle& app) {
  // The start-up work ends first: nothing it does may race the exit.
  startup_threads(app).close();
  // What runs in the background holding the handle: the keyboard poller, the
  // wake-word listener and the sound thread (the servers stop below).
  shortcuts::stop_shortcut_system(app);
  wake_word::stop_wake_word_listener(app);
  if (auto sounds = app.state().get<audio::SoundManager>()) sounds->stop();
  // Shortcut actions, transforms, warm-ups and command replies still running
  // end before the exit goes on (at most 5 s: a network wait is left to end
  // by itself).
  close_background_workers(app);
  // What was only waiting (a hide, the watchdog's next check) is dropped.
  app.tasks().stop();
  audio::join_retired_chunk_workers(app);
  smartmic::shutdown_smartmic(app);
  // The local API's server ends with the program: its thread is joined.
  if (auto api = app.state().get<http_api::HttpApiState>(); api && api->shared->running) {
    if (auto r = http_api::stop_http_api_server_task(app, *api); !r)
      QLOG_WARN(kLogTarget, "At exit: {}", r.error().full());
  }
  utils::shutdown_input_session(app);
  smartmic::release_smartmic_input_session(app);
  // Comes after the shortcuts, listener, workers and input sessions have been stopped, so that
  // none of them changes the volume again.
  audio::restore_output_volume(app);
  // Written this late so that changes made by the steps above are included. The program is ending,
  // so a failure can only be logged.
  if (auto r = flush_stores(app); !r) {
    QLOG_ERROR(kLogTarget, "Failed to write the stores at exit: {}", r.error().full());
  }
  if (auto st = app.state().get<overlay::OverlayState>()) st->stop();
}

int run_app(const std::vector<std::string>& args) {
  auto parsed = cli::parse_cli_args(args);
  // parsed holds an error, no command or a command, so both levels are tested before the variant
  // is read. The result is kept to tell the user about wrong arguments after a hand-over; setup
  // parses them again for itself.
  bool transcribe = parsed && *parsed && std::holds_alternative<cli::Transcribe>(**parsed);

  // SIGTERM and SIGINT end a desktop run the way --quit does.
  auto termination = backends::termination_requests();

  AppHandle app = AppHandle::create(AppPaths::for_current_user());
  // Comes before the wiring, so that records written during registration already have somewhere to
  // go.
  configure_logging(app, transcribe);
  register_common(app);
  wire_application(app);

  // The single instance: a later launch hands over and ends.
  std::shared_ptr<platform::SingleInstance> instance;
  // A transcription does not take part, so it can run beside an open desktop instance and print
  // its text in its own terminal.
  if (!transcribe) {
    instance = backends::single_instance();
    auto primary = instance->acquire([weak = app.weak()](platform::ForwardedLaunch launch) {
      auto app = weak.lock();
      if (!app) return;
      auto main = app->state().get<platform::MainThread>();
      // Handling a launch touches windows, so it is moved to the main thread. Until the shell is
      // registered there is no event loop to post to, and a launch arriving that early is logged
      // and ignored.
      auto posted = main ? main->post([app = *app, launch] {
        handle_second_instance(app, launch.args, launch.cwd);
      })
                         : Result<void>(Error("no event loop"));
      if (!posted) QLOG_WARN(kLogTarget, "Ignored a later launch: {}", posted.error().full());
    });
    // Three outcomes: if the lock cannot be tried, the program goes on without it; if another
    // instance holds it, the arguments are forwarded and this process ends; otherwise this process
    // is the one that later launches will reach.
    if (!primary) {
      QLOG_WARN(kLogTarget, "Single instance unavailable: {}", primary.error().full());
    } else if (!*primary) {
      std::error_code ec;
      auto cwd = stdfs::current_path(ec);
      // The directory goes along so that the other side can resolve relative paths; it is sent
      // empty when it cannot be read.
      auto r = instance->forward({args, ec ? std::string() : path_to_utf8(cwd)});
      if (!r) {
        err_line(r.error().full());
        return 1;
      }
      // The running instance got the arguments and acts on them as it always
      // does (a bad request shows its main window); the person who typed them
      // learns here that they were wrong.
      if (!parsed) {
        err_line(parsed.error().full());
        return 1;
      }
      return 0;
    } else {
      app.state().manage<platform::SingleInstance>(instance);
    }
  }

  if (is_one_shot(args)) {
    auto control = std::make_shared<HeadlessControl>();
    // Registered before setup, whose exit requests would otherwise find no AppControl, and the
    // exit code would be lost.
    app.state().manage<platform::AppControl>(control);
    auto r = setup(app, args);
    // Runs even if setup failed, since setup may have started work or changed stores before its
    // error.
    shutdown(app);
    if (!r) {
      err_line("Failed to setup app: error encountered during setup hook: " + r.error().full());
      return 1;
    }
    return control->exit_requested().value_or(0);
  }

  // The desktop libraries are loaded here, for the desktop alone.
  auto exe = app.executable_path();
  auto loaded = exe ? backends::desktop_shell(*exe)
                    : Result<backends::DesktopShell>(
                          Error("Failed to load the desktop shell", exe.error()));
  // No window can be opened at this point, so the reason goes to standard error.
  if (!loaded) {
    shutdown(app);
    err_line(loaded.error().full());
    return 1;
  }
  auto shell = std::move(*loaded);
  platform::DesktopConfig config;
  // The context is built on a thread with an 8 MiB stack, as the web assets
  // and tables can be large.
  auto built = platform::run_with_stack(8 * 1024 * 1024, [&] {
    config.product_name = kProductName;
    config.windows = {main_window_config()};
    config.icon_png = window_icon_png();
    config.assets = &find_ui_asset;
  });
  if (!built) {
    err_line("unable to create thread with 8MiB stack");
    return 101;
  }
  auto& st = app.state();
  // Who is at the other end of a loopback connection (the local API).
  st.manage<platform::LocalPeers>(backends::local_peers());
  // The devices of a desktop session: clipboard and input injection.
  if (auto c = backends::clipboard(); c) {
    st.manage<platform::Clipboard>(*c);
  } else {
    // A missing clipboard is tolerated: nothing is registered for it and the start goes on. The
    // input injector below is treated the same way.
    QLOG_WARN(kLogTarget, "No clipboard: {}", c.error().full());
  }
  if (auto i = backends::input_injector(); i) {
    st.manage<platform::InputInjector>(*i);
  } else {
    QLOG_WARN(kLogTarget, "No input injection: {}", i.error().full());
  }
  // All of this must be registered before run is called, because run calls setup, which looks up
  // windows and other services in the registry.
  st.manage<platform::WindowService>(shell.windows);
  st.manage<platform::Screen>(shell.screen);
  st.manage<platform::MainThread>(shell.main_thread);
  st.manage<platform::Tray>(shell.tray);
  st.manage<platform::Dialogs>(shell.dialogs);
  st.manage<platform::AppControl>(shell.control);
  st.manage<platform::Opener>(shell.opener);
  app.set_emitter(shell.emitter);
  // The shell's services sit in the registry: their handlers hold the handle
  // weakly.
  shell.desktop->set_invoke_handler(
      [weak = app.weak()](platform::InvokeRequest request, platform::Responder responder) {
        auto app = weak.lock();
        // With the context gone the request is not taken, and false says so.
        if (!app) return false;
        return invoke_handler(*app, std::move(request), std::move(responder));
      });
  shell.desktop->set_window_event_handler(
      [weak = app.weak()](const std::string& label, platform::WindowEvent event) {
        auto app = weak.lock();
        return app ? handle_window_event(*app, label, event) : true;
      });
  // Asks for the exit through AppControl, so that run returns and the normal shutdown follows with
  // its writing of the stores. This handler holds the handle strongly, and termination is reset
  // after shutdown to let go of it.
  if (auto w = termination->watch([app] {
        QLOG_INFO(kLogTarget, "Termination requested: quitting");
        if (auto c = app.state().get<platform::AppControl>()) c->request_exit(0);
      });
      !w) {
    QLOG_WARN(kLogTarget, "{}", w.error().full());
  }
  // Holds this thread until the desktop ends. The result is the exit code or the error that setup
  // returned, and shutdown runs in both cases.
  auto code = shell.desktop->run(config, [&] { return setup(app, args); });
  shutdown(app);
  termination.reset();
  if (!code) {
    err_line("Failed to setup app: " + code.error().full());
    return 1;
  }
  if (shell.control->restart_requested()) {
    instance.reset();  // releases the lock for the new process
    auto exe = app.executable_path();
    // A returned Error means that no new process took over, so the message is logged without a
    // further test and run_app ends with the code it already has. Coming after shutdown, the new
    // process finds the stores written.
    Error failed = exe ? platform::restart_process(*exe, args) : std::move(exe).error();
    QLOG_ERROR(kLogTarget, "Failed to restart the program: {}", failed.full());
  }
  return *code;
}

}  // namespace quorril::app
