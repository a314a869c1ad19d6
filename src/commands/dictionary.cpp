/*
 * Connects the page's dictionary and formatting screens to their stores. A handler checks any
 * arguments it takes, calls the store and turns the result into JSON: the data for a read, null
 * for a successful change, import, export or pattern check, or the error. Nothing is cached here,
 * so each read asks the store again.
 */
#include "commands/dictionary.h"

#include <fmt/format.h>

#include "dictionary/store.h"
#include "formatting_rules/regex.h"
#include "formatting_rules/store.h"
#include "settings/settings.h"

namespace quorril::commands {
namespace {

// Turns a store call with no value to return into the page's answer: null on success, otherwise
// the error unchanged.
Result<Json> unit(Result<void> r) {
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

Error bad_arg(std::string_view key, std::string_view message) {
  return Error(fmt::format("invalid args `{}` for command: {}", key, message));
}

}  // namespace

Result<Json> get_dictionary(const Invocation& inv) {
  auto words = dictionary::load_dictionary(inv.app);
  if (!words) return std::move(words).error();
  return Json(*words);
}

Result<Json> set_dictionary(const Invocation& inv) {
  if (!inv.args.is_object() || !inv.args.contains("dictionary"))
    return bad_arg("dictionary", "command requires key `dictionary`");
  const auto& arg = inv.args.at("dictionary");
  if (!arg.is_array()) return bad_arg("dictionary", "invalid type, expected a sequence");
  std::vector<std::string> words;
  // The whole list is checked before anything is stored, so one non-string entry, as in ["a", 5],
  // leaves the dictionary and the settings untouched.
  for (const auto& w : arg) {
    if (!w.is_string()) return bad_arg("dictionary", "invalid type, expected a string");
    words.push_back(w.get<std::string>());
  }
  // Sending a non-empty list marks the onboarding step as done. The callback returns true only
  // when it raises the flag; once the flag is up it leaves the settings alone. If this update
  // fails, the dictionary is not replaced.
  if (!words.empty()) {
    auto updated = settings::update_settings(inv.app, [](settings::AppSettings& s) {
      if (s.onboarding.added_dictionary_word) return false;
      s.onboarding.added_dictionary_word = true;
      return true;
    });
    if (!updated) return std::move(updated).error();
  }
  return unit(dictionary::replace_dictionary(inv.app, std::move(words)));
}

Result<Json> export_dictionary(const Invocation& inv) {
  auto path = string_arg(inv, "filePath");
  if (!path) return std::move(path).error();
  return unit(dictionary::export_dictionary_file(inv.app, *path));
}

Result<Json> import_dictionary(const Invocation& inv) {
  auto path = string_arg(inv, "filePath");
  if (!path) return std::move(path).error();
  return unit(dictionary::import_dictionary_file(inv.app, *path));
}

Result<Json> get_formatting_settings(const Invocation& inv) {
  auto s = formatting::load_formatting_settings(inv.app);
  if (!s) return std::move(s).error();
  // The text form carries the value from the formatting store's JSON into the Json this command
  // answers with.
  return Json::parse(formatting::to_json(*s).dump());
}

Result<Json> set_formatting_settings(const Invocation& inv) {
  if (!inv.args.is_object() || !inv.args.contains("settings"))
    return bad_arg("settings", "command requires key `settings`");
  // The settings travel the other way as text, into json::Json, and whatever the deserialiser
  // refuses is reported as a bad argument with nothing saved.
  auto s = formatting::deserialize_formatting_settings(
      json::Json::parse(inv.args.at("settings").dump()));
  if (!s) return bad_arg("settings", s.error().full());
  return unit(formatting::save_formatting_settings(inv.app, *s));
}

Result<Json> validate_regex(const Invocation& inv) {
  auto pattern = string_arg(inv, "pattern");
  if (!pattern) return std::move(pattern).error();
  return unit(formatting::validate_regex(*pattern));
}

}  // namespace quorril::commands

QUORRIL_REGISTER_COMMANDS(dictionary) {
  using namespace quorril::commands;
  table.add_sync("get_dictionary", get_dictionary);
  table.add_sync("set_dictionary", set_dictionary);
  table.add_sync("export_dictionary", export_dictionary);
  table.add_sync("import_dictionary", import_dictionary);
  table.add_sync("get_formatting_settings", get_formatting_settings);
  table.add_sync("set_formatting_settings", set_formatting_settings);
  table.add_sync("validate_regex", validate_regex);
}
