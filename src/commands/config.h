// Commands of the configuration export: the pages build and parse the export
// file's JSON themselves; these only move its text between the page and the
// disk. Both take a path chosen by the user, so the dispatcher accepts them
// only from the main window.
#pragma once

#include "commands/command.h"

namespace quorril::commands {

// "filePath": the whole text of a ".quorril" file.
Result<Json> read_quorril_file(const Invocation& inv);
// "filePath", "content": replaces the file's content; null.
Result<Json> write_quorril_file(const Invocation& inv);

}  // namespace quorril::commands
