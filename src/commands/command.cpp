/*
 * Keeps the process-wide table of commands and reads their JSON arguments. Registration blocks
 * fill the table by name, and find looks entries up again, both under the mutex. The typed
 * argument helpers share one lookup for missing keys, then check the JSON type before converting,
 * so a mistyped value comes back as an error and not as an exception.
 */
#include "commands/command.h"

#include <fmt/format.h>

namespace quorril::commands {

CommandTable& CommandTable::instance() {
  // Created on the first call, so a registrar in any source file can use it during static
  // initialisation; never deleted, so it also stays valid during shutdown.
  static CommandTable* table = new CommandTable();
  return *table;
}

void CommandTable::add_sync(std::string name, SyncHandler handler) {
  std::lock_guard lock(mu_);
  Command c{name, std::move(handler), nullptr};
  // A later registration under the same name replaces the earlier one.
  commands_[std::move(name)] = std::move(c);
}

void CommandTable::add_async(std::string name, AsyncHandler handler) {
  std::lock_guard lock(mu_);
  Command c{name, nullptr, std::move(handler)};
  commands_[std::move(name)] = std::move(c);
}

std::optional<Command> CommandTable::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  // A copy, so the handler can run after the lock is released.
  return it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, c] : commands_) out.push_back(name);
  return out;
}

namespace {

Result<const Json*> lookup(const Invocation& inv, std::string_view key, const char* type) {
  if (!inv.args.is_object() || !inv.args.contains(key)) {
    return Error(fmt::format("invalid args `{}` for command: command requires key `{}`", key, key));
  }
  // Points into inv.args, so it is valid only while the invocation lives.
  return &inv.args.at(std::string(key));
}

Error type_error(std::string_view key, const char* type) {
  return Error(fmt::format("invalid args `{}` for command: invalid type, expected {}", key, type));
}

}  // namespace

Result<std::string> string_arg(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key, "a string");
  if (!v) return std::move(v).error();
  if (!(*v)->is_string()) return type_error(key, "a string");
  return (*v)->get<std::string>();
}

Result<bool> bool_arg(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key, "a boolean");
  if (!v) return std::move(v).error();
  if (!(*v)->is_boolean()) return type_error(key, "a boolean");
  return (*v)->get<bool>();
}

Result<int64_t> int_arg(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key, "an integer");
  if (!v) return std::move(v).error();
  // nlohmann counts unsigned numbers as integers too, so they are split off and checked against
  // INT64_MAX: 9223372036854775808 is refused instead of turning negative.
  if ((*v)->is_number_integer() && !(*v)->is_number_unsigned()) return (*v)->get<int64_t>();
  if ((*v)->is_number_unsigned() && (*v)->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>((*v)->get<uint64_t>());
  }
  return type_error(key, "an integer");
}

Result<double> number_arg(const Invocation& inv, std::string_view key) {
  auto v = lookup(inv, key, "a number");
  if (!v) return std::move(v).error();
  if (!(*v)->is_number()) return type_error(key, "a number");
  return (*v)->get<double>();
}

std::optional<Json> optional_arg(const Invocation& inv, std::string_view key) {
  if (!inv.args.is_object()) return std::nullopt;
  auto it = inv.args.find(std::string(key));
  if (it == inv.args.end() || it->is_null()) return std::nullopt;
  return *it;
}

}  // namespace quorril::commands
