// formatting_rules.json: one entry, "settings", holding the FormattingSettings
// object, kept through the key-value store service. Nothing is cached here:
// every user loads the record when it needs it.
#pragma once

#include "core/app.h"
#include "core/result.h"
#include "formatting_rules/types.h"

namespace quorril::formatting {

inline constexpr const char* kFormattingRulesFile = "formatting_rules.json";

// The stored record, or the defaults with no rules when there is none.
// Fails with "Failed to parse formatting settings: {}" for a record that
// cannot be read, or when the store cannot be opened.
Result<FormattingSettings> load_formatting_settings(const AppHandle& app);
// Sets the entry; the service writes the file 100 ms later.
Result<void> save_formatting_settings(const AppHandle& app, const FormattingSettings& settings);

}  // namespace quorril::formatting
