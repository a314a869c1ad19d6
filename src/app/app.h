// The application: its start (logging, shell services, the single-instance
// hand-off, the event loop), the setup sequence that runs once the loop is
// ready, the second-instance handler with its live reload, and the window
// event handler.
//
// One-shot runs (a command-line error, "--quit", `import`, `transcribe`) never
// start the desktop shell: they run setup on the calling thread without a
// display and end with its exit code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "core/app.h"
#include "core/result.h"
#include "platform/desktop.h"
#include "platform/window.h"

namespace quorril::app {

inline constexpr const char* kProductName = "quorril";
inline constexpr const char* kLogTarget = "quorril_lib";

// The main window as configured: "main", "Quorril", index.html, 940 x 768,
// at least 890 x 720. Created hidden; setup shows it for a manual launch.
platform::WindowConfig main_window_config();

// Process entry after help and version: returns the exit code.
int run_app(const std::vector<std::string>& args);

// Whether this command line is handled without the desktop shell.
bool is_one_shot(const std::vector<std::string>& args);

// Logging for a launch: standard error only for a transcription, otherwise
// standard output, the web views and quorril.log in the log directory (a file
// over 1 MiB is started afresh); the module limits.
void configure_logging(const AppHandle& app, bool transcribe);

// The setup sequence. Exit requests go to the registered AppControl.
Result<void> setup(const AppHandle& app, const std::vector<std::string>& args);

// The exit of every run, after the event loop (or a one-shot run) ended:
// stops the background threads and the task runner, releases the input
// sessions, restores a lowered output volume, writes the stores and stops the
// overlay's cursor loop. Afterwards nothing but the caller's handles keeps
// the context alive, so dropping them destroys it.
void shutdown(const AppHandle& app);

// Hands a later launch to the running instance (main thread). A relative
// import path is resolved against `cwd`, the later launch's directory.
void handle_second_instance(const AppHandle& app, std::vector<std::string> args,
                            const std::string& cwd);

// Close requests are refused: the window is hidden and the shortcut
// suspension and capture end. Returns whether the event may go ahead.
bool handle_window_event(const AppHandle& app, const std::string& label,
                         platform::WindowEvent event);

void show_main_window(const AppHandle& app);

// The words of a --dictionary-file: its lines, a carriage return before the
// line feed removed, trimmed, empty ones dropped, repeats kept.
std::vector<std::string> dictionary_file_words(std::string_view content);

// Merges a legacy word list into stored words: each legacy word is appended
// unless an equal word (ASCII case ignored) is already there.
std::vector<std::string> merge_legacy_words(std::vector<std::string> stored,
                                            const std::vector<std::string>& legacy);

// The text of the "Local API Error" dialog for a start error.
std::string http_api_error_text(const Error& error, uint16_t port);

// Writes pending key-value store changes; the first failure is returned.
Result<void> flush_stores(const AppHandle& app);

}  // namespace quorril::app
