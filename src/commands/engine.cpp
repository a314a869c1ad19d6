/*
 * Tells the page whether the model directory can be found and where it is. Both commands first
 * require a registered model, then look the directory up anew with resolve_model_dir.
 */
#include "commands/engine.h"

#include <fmt/format.h>

#include "core/utf8_path.h"
#include "model/model.h"

namespace quorril::commands {
namespace {

// Used only as a check: the callers drop the model itself, and without one they answer this error.
Result<std::shared_ptr<model::Model>> model_arg(const Invocation& inv, const char* command) {
  auto m = model::model_state(inv.app);
  if (!m) {
    return Error(
        fmt::format("state not managed for field `model` on command `{}`. You must call "
                    "`.manage()` before using this command",
                    command));
  }
  return m;
}

}  // namespace

Result<Json> is_model_available(const Invocation& inv) {
  auto m = model_arg(inv, "is_model_available");
  if (!m) return std::move(m).error();
  // A failed lookup becomes false here; get_model_path reports it as an error.
  return Json(model::resolve_model_dir(inv.app).ok());
}

Result<Json> get_model_path(const Invocation& inv) {
  auto m = model_arg(inv, "get_model_path");
  if (!m) return std::move(m).error();
  auto dir = model::resolve_model_dir(inv.app);
  if (!dir) return Error(dir.error().full());
  return Json(path_to_display(*dir));
}

QUORRIL_REGISTER_COMMANDS(engine) {
  table.add_sync("is_model_available", is_model_available);
  table.add_sync("get_model_path", get_model_path);
}

}  // namespace quorril::commands
