/*
 * Finds the model directory and other shipped resources by testing candidate paths in a fixed
 * order and returning the first that exists. A name is first checked as plain text, then joined to
 * the candidate prefixes, mapped to the bundle's layout and only then looked up on disk. The model
 * search goes on to the data directory and the executable's surroundings when the bundle has
 * nothing.
 */
#include "model/model.h"

#include <fmt/format.h>

#include <system_error>

#include "core/log.h"

namespace quorril::model {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "quorril_lib::model::model";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);  // follows links; any failure counts as absent
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

}  // namespace

std::shared_ptr<Model> model_state(const AppHandle& app) { return app.state().get<Model>(); }

fs::path map_bundle_path(const fs::path& base, std::string_view relative) {
  fs::path out = base;
  fs::path rel{std::string(relative)};
  for (const auto& part : rel) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    // Appending "/" with the path operator would replace everything collected so far, base
    // included, so a root becomes an ordinary folder name. Likewise "../resources/m" under /r
    // gives /r/_up_/resources/m, and no ".." from the relative path is left to climb out of base.
    if (s == "/") {
      out /= "_root_";
    } else if (s == "..") {
      out /= "_up_";
    } else {
      out /= part;
    }
  }
  return out;
}

bool is_safe_resource_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // A backslash separates directories on Windows, and a NUL would cut the name short in C
  // interfaces.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  // A drive prefix such as "C:".
  if (name.size() >= 2 && name[1] == ':') return false;
  size_t start = 0;
  // The bound includes size() because a trailing slash leaves an empty last part: for "a/" start
  // reaches 2, substr still accepts it, and the loop ends. Only a whole ".." part is refused;
  // "a..b" passes.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::optional<fs::path> find_model_in_resources(const AppHandle& app, std::string_view name) {
  if (!is_safe_resource_name(name)) {
    QLOG_DEBUG(kTarget, "Refusing resource name outside the resource directory: '{}'",
               std::string(name));
    return std::nullopt;
  }
  auto base = app.resource_dir();
  if (!base) return std::nullopt;
  const std::string candidates[3] = {fmt::format("../resources/{}", name),
                                     fmt::format("_up_/resources/{}", name),
                                     fmt::format("resources/{}", name)};
  fs::path resolved[3];
  for (int i = 0; i < 3; ++i) resolved[i] = map_bundle_path(*base, candidates[i]);
  // The order decides when several exist: for base /r and name m, /r/_up_/resources/m wins over
  // /r/resources/m.
  for (const auto& p : resolved) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

Result<fs::path> resolve_model_dir(const AppHandle& app) {
  if (auto p = find_model_in_resources(app, kModelDirName)) {
    QLOG_DEBUG(kTarget, "Model found at: {}", p->string());
    return *p;
  }
  auto data = app.app_data_dir();
  // An unknown data directory ends the search with that error, before the folder beside the
  // executable is tried.
  if (!data) return std::move(data).error();
  fs::path fallback = *data / "resources" / kModelDirName;
  if (path_exists(fallback)) {
    QLOG_DEBUG(kTarget, "Model found at fallback location: {}", fallback.string());
    return fallback;
  }
  // An unknown executable path is no error of its own; it leads to the not-found message.
  if (auto exe = app.executable_path(); exe && exe->has_parent_path()) {
    fs::path dev = exe->parent_path() / "_up_" / "resources" / kModelDirName;
    if (path_exists(dev)) {
      QLOG_DEBUG(kTarget, "Model found at dev location: {}", dev.string());
      return dev;
    }
  }
  return Error(
      fmt::format("Model '{}' not found in any expected location. Please ensure the model is in "
                  "the resources folder.",
                  kModelDirName));
}

}  // namespace quorril::model
