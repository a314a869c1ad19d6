// Commands of the text area: the user dictionary (read, replace, export,
// import) and the formatting settings (read, write, check a pattern).
#pragma once

#include "commands/command.h"

namespace quorril::commands {

Result<Json> get_dictionary(const Invocation& inv);
Result<Json> set_dictionary(const Invocation& inv);     // "dictionary": list of strings
Result<Json> export_dictionary(const Invocation& inv);  // "filePath"
Result<Json> import_dictionary(const Invocation& inv);  // "filePath"

Result<Json> get_formatting_settings(const Invocation& inv);
Result<Json> set_formatting_settings(const Invocation& inv);  // "settings"
Result<Json> validate_regex(const Invocation& inv);           // "pattern"

}  // namespace quorril::commands
