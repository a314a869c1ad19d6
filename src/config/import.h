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
// Nothing is written before the file has been read and accepted whole and
// every category has been merged with what is stored. The files are then
// written (settings.json in one update, llm_connect.json with the key's
// origin record, formatting rules, dictionary); when one of them fails, the
// ones already written are put back as they were, so a failed import leaves
// every stored file unchanged.
Result<std::string> apply_config_import(const AppHandle& app, const std::string& path,
                                        ImportStrategy strategy);

// "off", "all" and "command_llm" unchanged; every other text "command".
std::string normalize_result_panel_mode(const std::string& mode);

// The summary name of a category key ("settings" -> "System Settings"); a
// key outside the table unchanged.
std::string category_display_name(const std::string& key);

// The words of the category, in the order the file gives them.
std::vector<std::string> dictionary_export_words(const DictionaryExport& dictionary);

// How each category combines with what is stored (pure; nothing written).
// `migrated` is the file's record after the store's upgrade of it, `raw`
// the category as written in the file (or null).
formatting::FormattingSettings merge_formatting_rules(
    formatting::FormattingSettings current, const formatting::FormattingSettings& imported,
    ImportStrategy strategy);
LLMConnectSettings merge_llm_connect_settings(const LLMConnectSettings& current,
                                              LLMConnectSettings migrated, const Json* raw,
                                              ImportStrategy strategy);
std::vector<std::string> merge_dictionary_words(std::vector<std::string> current,
                                                const std::vector<std::string>& words,
                                                ImportStrategy strategy);

}  // namespace quorril::config
