// Where the speech model and the other shipped resources are found. Nothing
// is cached: every call searches the file system again. All functions are
// thread-safe; they only read the file system and the path services.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

namespace quorril::model {

inline constexpr const char* kModelDirName = "parakeet-tdt-0.6b-v3-int8";

// The model's registered state: the shell registers one at start-up (the
// engine commands answer only once it is there) and never replaces it. It
// holds no handle: the context that owns it must be free to go at exit.
struct Model {};

// The registered Model, or null before the shell has registered it.
std::shared_ptr<Model> model_state(const AppHandle& app);

// Resolves a relative resource path against `base` the way the bundle maps
// it: ".." becomes "_up_", a root becomes "_root_", "." is dropped.
std::filesystem::path map_bundle_path(const std::filesystem::path& base, std::string_view relative);

// True for a resource name that stays inside the resource directory: not
// empty, relative, forward slashes only, no ".." component and no NUL.
bool is_safe_resource_name(std::string_view name);

// The first existing of <resources>/_up_/resources/<name> and
// <resources>/resources/<name>, or nothing; a name that could leave the
// resource directory is refused (nothing). Never fails.
std::optional<std::filesystem::path> find_model_in_resources(const AppHandle& app,
                                                             std::string_view name);

// The model directory: among the shipped resources, then in the application
// data directory's "resources" folder, then in "_up_/resources" beside the
// executable. Fails with the not-found message, or with the path service's
// error when the application data directory is unknown.
Result<std::filesystem::path> resolve_model_dir(const AppHandle& app);

}  // namespace quorril::model
