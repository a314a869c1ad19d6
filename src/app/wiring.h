// The application's wiring, in one place: the platform backends every run
// uses, and each area's record of what it needs of the others (the recording
// pipeline, the wake-word listener, the language model, the prompt routes of
// the local API, the overlay, the phone server and the shortcut system),
// stored before setup starts any thread that reads them. A reader sees here
// who talks to whom; the records' functions take the handle as an argument
// and capture nothing.
//
// The shell itself calls the areas directly, in its fixed order (app.cpp).
// The few steps that hand work to an area doing outside or heavy work (a
// model, a file, a socket, a thread of its own) go through ShellDependencies,
// whose defaults are those areas' functions, so a test replaces one step and
// keeps the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "cli/args.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::app {

// The defaults of ShellDependencies, served by the areas.
Result<std::string> transcribe_wav_file(const AppHandle& app, const std::filesystem::path& file);
Result<std::string> apply_config_import(const AppHandle& app, const std::filesystem::path& file,
                                        cli::ImportStrategy strategy);
Result<void> start_http_api(const AppHandle& app, uint16_t port);
void dispatch_command(const AppHandle& app, const cli::CliCommand& command);
void start_wake_word_listener(const AppHandle& app);
void stop_wake_word_listener(const AppHandle& app);

// What setup and the second-instance handler hand to other areas. Plain
// functions taking the handle, so a stored record never keeps it alive.
struct ShellDependencies {
  // Transcribes a WAV file with the dictionary words of the context; the
  // text (possibly empty) or the error.
  Result<std::string> (*transcribe_wav_file)(const AppHandle&, const std::filesystem::path& file) =
      &app::transcribe_wav_file;
  // Applies a configuration-export file to the stored configuration; the
  // summary or the error text (beginning "Error:").
  Result<std::string> (*apply_config_import)(const AppHandle&, const std::filesystem::path& file,
                                             cli::ImportStrategy strategy) =
      &app::apply_config_import;
  // Starts the local HTTP API; an error whose kind is "port_in_use" carries
  // "Port {} is already in use".
  Result<void> (*start_http_api)(const AppHandle&, uint16_t port) = &app::start_http_api;
  // A command of the command line, in the running instance.
  void (*dispatch)(const AppHandle&, const cli::CliCommand&) = &dispatch_command;
  void (*start_wake_word_listener)(const AppHandle&) = &app::start_wake_word_listener;
  void (*stop_wake_word_listener)(const AppHandle&) = &app::stop_wake_word_listener;
};

// The stored record (the defaults when none was stored). Stored before
// setup runs and not changed afterwards.
const ShellDependencies& shell_dependencies(const AppHandle& app);
void set_shell_dependencies(const AppHandle& app, const ShellDependencies& deps);

// Registers the sound system, the default output's volume, the credential
// store and the network facts (each unless one is registered already: a test
// registers in-memory ones first), then stores every area's dependency
// record. Called once per run, before setup.
void wire_application(const AppHandle& app);

// Registers the desktop session's key state, layout and reserved chords
// unless a KeyboardState is registered already; without a display the keys
// read as up, with a warning. Setup calls it before the shortcut system
// starts (one-shot runs never open the display).
void register_key_services(const AppHandle& app);

}  // namespace quorril::app
