// The command surface offered to the user interface. A command is a plain
// function taking the JSON arguments (camelCase keys, as the pages send them)
// and answering JSON, or an error whose full() text the page receives as a
// plain string. Synchronous commands answer when they return; asynchronous
// ones answer later, exactly once, through the reply callback, from any
// thread.
//
// Each area's handlers live in src/commands/<area>.cpp and add themselves to
// the table with a QUORRIL_REGISTER_COMMANDS block; the shell's dispatcher
// looks commands up by name. Registration happens during static
// initialisation, which is why quorril_commands is an object library.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::commands {

using Json = nlohmann::json;

struct Invocation {
  AppHandle app;
  Json args = Json::object();
  std::string window;      // label of the calling window ("main", "recording_overlay")
  std::string origin_url;  // URL of the calling page, for the commands that check it
};

using Reply = std::function<void(Result<Json>)>;
using SyncHandler = std::function<Result<Json>(const Invocation&)>;
using AsyncHandler = std::function<void(const Invocation&, Reply)>;

struct Command {
  std::string name;
  SyncHandler sync;    // set for synchronous commands
  AsyncHandler async;  // set for asynchronous commands
};

// The process-wide table. Thread-safe.
class CommandTable {
 public:
  static CommandTable& instance();
  void add_sync(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler);
  std::optional<Command> find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Command, std::less<>> commands_;
};

// Argument helpers: a missing or mistyped argument fails with
// "invalid args `key` for command `name`: ..." as the pages expect.
Result<std::string> string_arg(const Invocation& inv, std::string_view key);
Result<bool> bool_arg(const Invocation& inv, std::string_view key);
Result<int64_t> int_arg(const Invocation& inv, std::string_view key);
Result<double> number_arg(const Invocation& inv, std::string_view key);
// The argument when present and not null.
std::optional<Json> optional_arg(const Invocation& inv, std::string_view key);

struct Registrar {
  explicit Registrar(void (*fn)(CommandTable&)) { fn(CommandTable::instance()); }
};

}  // namespace quorril::commands

#define QUORRIL_COMMANDS_CONCAT2(a, b) a##b
#define QUORRIL_COMMANDS_CONCAT(a, b) QUORRIL_COMMANDS_CONCAT2(a, b)
// QUORRIL_REGISTER_COMMANDS(settings) { table.add_sync("get_all_settings", ...); }
#define QUORRIL_REGISTER_COMMANDS(area)                                                 \
  static void QUORRIL_COMMANDS_CONCAT(register_commands_,                               \
                                      area)(::quorril::commands::CommandTable & table); \
  static ::quorril::commands::Registrar QUORRIL_COMMANDS_CONCAT(                        \
      registrar_, area)(&QUORRIL_COMMANDS_CONCAT(register_commands_, area));            \
  static void QUORRIL_COMMANDS_CONCAT(register_commands_,                               \
                                      area)(::quorril::commands::CommandTable & table)
