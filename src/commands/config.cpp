/*
 * Serves the page's requests to read and write an export file. Each handler takes its arguments,
 * has the extension checked, and only then touches the disk, so a bad argument or a refused
 * extension leaves an existing file as it was.
 */
#include "commands/config.h"

#include "config/quorril_file.h"

namespace quorril::commands {

Result<Json> read_quorril_file(const Invocation& inv) {
  auto path = string_arg(inv, "filePath");
  if (!path) return std::move(path).error();
  if (auto r = config::check_quorril_extension(*path); !r) return std::move(r).error();
  auto text = config::read_quorril_text(*path);
  // The new error carries only the full text of the original.
  if (!text) return Error(text.error().full());
  return Json(std::move(*text));
}

Result<Json> write_quorril_file(const Invocation& inv) {
  auto path = string_arg(inv, "filePath");
  if (!path) return std::move(path).error();
  auto content = string_arg(inv, "content");
  if (!content) return std::move(content).error();
  if (auto r = config::check_quorril_extension(*path); !r) return std::move(r).error();
  if (auto r = config::write_quorril_text(*path, *content); !r) return std::move(r).error();
  return Json(nullptr);
}

}  // namespace quorril::commands

QUORRIL_REGISTER_COMMANDS(config) {
  table.add_sync("read_quorril_file", quorril::commands::read_quorril_file);
  table.add_sync("write_quorril_file", quorril::commands::write_quorril_file);
}
