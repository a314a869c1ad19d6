// The configuration import: applies a configuration-export file to the
// stored configuration (settings.json, formatting_rules.json,
// llm_connect.json and dictionary.json) by the replace or merge strategy.
//
// The import only writes files; a running instance refreshes its live state
// afterwards (the shell's reload). It runs on the caller's thread, takes no
// lock of its own beyond the settings update, and logs nothing: the caller
// reports the returned text.
#pragma once

#include <string>
#include <vector>

#include "cli/args.h"
#include "config/export_data.h"
#include "core/app.h"
#include "core/result.h"

namespace quorril::config {

using cli::ImportStrategy;

// The summary ("Configuration imported successfully.\nUpdated: ...", then a
// "Note: ..." line for the local HTTP API or SmartMic's relay mode when the
// file turned it on) or the error text ("Error: ..."), neither with a final
// line break.
//
// Nothing is written before the file has been read and accepted whole. The
// categories are then applied one after the other (settings-like ones in one
// settings.json update, formatting rules, prompt modes, dictionary); there is
// no rollback, so a failing save leaves what the earlier steps wrote.
Result<std::string> apply_config_import(const AppHandle& app, const std::string& path,
                                        ImportStrategy strategy);

// "off", "all" and "command_llm" unchanged; every other text "command".
std::string normalize_result_panel_mode(const std::string& mode);

// The summary name of a category key ("settings" -> "System Settings"); a
// key outside the table unchanged.
std::string category_display_name(const std::string& key);

// The words of the category, in the order the file gives them.
std::vector<std::string> dictionary_export_words(const DictionaryExport& dictionary);

// The category steps, for the import and its tests.
Result<void> import_llm_connect_settings(const AppHandle& app, const LLMConnectSettings& imported,
                                         const Json* raw, ImportStrategy strategy);
Result<void> import_dictionary_words(const AppHandle& app, const std::vector<std::string>& words,
                                     ImportStrategy strategy);
Result<void> import_formatting_rules(const AppHandle& app,
                                     const formatting::FormattingSettings& imported,
                                     ImportStrategy strategy);

}  // namespace quorril::config
