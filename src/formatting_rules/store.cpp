/*
 * Loads and saves the formatting settings as one JSON value under the key "settings". Both
 * directions first open the store through the same helper, so a service that is not running or a
 * failed directory lookup ends the call before any value is read or set. The conversion to and
 * from JSON is left to the functions of types.cpp.
 */
#include "formatting_rules/store.h"

#include "core/kv_store.h"

namespace quorril::formatting {
namespace {

Result<std::shared_ptr<KvStore>> open_store(const AppHandle& app) {
  auto service = app.state().get<KvStoreService>();
  if (!service)
    return Error(
        "Failed to open store formatting_rules.json: the key-value store service is not running");
  auto dir = app.app_data_dir();
  if (!dir) return Error("Failed to open store formatting_rules.json", dir.error());
  return service->store(*dir / kFormattingRulesFile);
}

}  // namespace

Result<FormattingSettings> load_formatting_settings(const AppHandle& app) {
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  auto value = (*store)->get("settings");
  if (!value) return FormattingSettings{};
  auto settings = deserialize_formatting_settings(*value);
  if (!settings) return Error("Failed to parse formatting settings", std::move(settings).error());
  return settings;
}

Result<void> save_formatting_settings(const AppHandle& app, const FormattingSettings& settings) {
  auto store = open_store(app);
  if (!store) return std::move(store).error();
  (*store)->set("settings", to_json(settings));
  // Success means that the entry was set, not that the file is on disk yet.
  return ok();
}

}  // namespace quorril::formatting
