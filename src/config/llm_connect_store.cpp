#include "config/llm_connect_store.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/fs.h"

namespace quorril::config {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kFileName = "llm_connect.json";

// Whether `raw` holds a value at the path of object keys (arrays and other
// kinds hold none).
bool has_path(const Json* raw, std::initializer_list<const char*> keys) {
  const Json* at = raw;
  for (const char* k : keys) {
    if (at == nullptr || !at->is_object()) return false;
    auto it = at->find(k);
    if (it == at->end()) return false;
    at = &*it;
  }
  return at != nullptr;
}

class FileLlmConnectStore final : public LlmConnectStore {
 public:
  LLMConnectSettings load(const AppHandle& app) override {
    auto dir = app.app_data_dir();
    if (!dir) return LLMConnectSettings{};
    auto text = fs::read_file(*dir / kFileName);
    if (!text) return LLMConnectSettings{};
    auto doc = json::parse_json_strict(*text);
    if (!doc) return LLMConnectSettings{};
    auto s = read_llm_connect_category(*doc);
    if (!s) return LLMConnectSettings{};
    migrate(*s, &*doc);
    return std::move(*s);
  }

  Result<void> save(const AppHandle& app, const LLMConnectSettings& settings) override {
    auto dir = app.app_data_dir();
    if (!dir) return std::move(dir).error();
    if (auto r = fs::create_dir_all(*dir); !r) return r;
    stdfs::path path = *dir / kFileName;
    std::lock_guard<std::mutex> lock(fs::file_lock(path));
    return fs::write_file_atomic(path, json::to_pretty_json(llm_connect_to_json(settings)));
  }
};

}  // namespace

bool LlmConnectStore::migrate(LLMConnectSettings& settings, const Json* raw) {
  return migrate_llm_connect_settings(settings, raw);
}

bool migrate_llm_connect_settings(LLMConnectSettings& s, const Json* raw) {
  const LLMConnectSettings before = s;
  const bool has_command = raw != nullptr && has_path(raw, {"command"});
  const bool has_enabled = raw != nullptr && has_path(raw, {"enabled"});
  const bool has_command_enabled = raw != nullptr && has_path(raw, {"command", "enabled"});
  if (!has_command && s.onboarding_completed && !s.modes.empty()) {
    const LLMMode& active =
        s.active_mode_index < s.modes.size() ? s.modes[s.active_mode_index] : s.modes.front();
    s.command.provider = active.provider;
    s.command.model = active.model;
  }
  if (!has_enabled) s.enabled = s.onboarding_completed;
  if (!has_command_enabled) s.command.enabled = s.onboarding_completed;
  return !(s == before);
}

std::shared_ptr<LlmConnectStore> make_file_llm_connect_store() {
  return std::make_shared<FileLlmConnectStore>();
}

std::shared_ptr<LlmConnectStore> llm_connect_store(const AppHandle& app) {
  if (auto s = app.state().get<LlmConnectStore>()) return s;
  return make_file_llm_connect_store();
}

}  // namespace quorril::config
