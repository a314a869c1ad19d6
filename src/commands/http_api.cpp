/*
 * Lets the page change the HTTP API's settings and start, stop and query its server. The enabled
 * flag and the port are saved through update_settings; starting then reads the port back from the
 * settings, so a new port has to be saved before the start that should use it. Start, stop and
 * status all work on the same state, taken from the application.
 */
#include "commands/http_api.h"

#include <thread>

#include "core/worker_threads.h"
#include "core/log.h"
#include "http_api/http_api.h"
#include "settings/settings.h"

namespace quorril::commands {
namespace {
constexpr const char* kTarget = "quorril_lib::commands::http_api";

// An unsigned 16-bit argument; anything else is refused like a mistyped one.
Result<uint16_t> u16_arg(const Invocation& inv, std::string_view key) {
  auto it = inv.args.find(std::string(key));
  // The range is checked before narrowing: -1 and 70000 are refused, where a bare cast would turn
  // 70000 into 4464. Unsigned numbers are compared as unsigned, so a huge one cannot look
  // negative.
  if (it == inv.args.end() || !(it->is_number_integer()) ||
      (it->is_number_unsigned() ? it->get<uint64_t>() > 65535
                                : it->get<int64_t>() < 0 || it->get<int64_t>() > 65535)) {
    return Error(fmt::format(
        "invalid args `{}` for command `set_api_port`: expected an integer from 0 to 65535", key));
  }
  return static_cast<uint16_t>(it->get<int64_t>());
}
}  // namespace

Result<Json> set_api_enabled(const Invocation& inv) {
  auto enabled = bool_arg(inv, "enabled");
  if (!enabled) return std::move(enabled).error();
  auto r = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    s.api_enabled = *enabled;
    return true;
  });
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> set_api_port(const Invocation& inv) {
  auto port = u16_arg(inv, "port");
  if (!port) return std::move(port).error();
  // 0 to 1023 fit the type but are refused here, so 80 gets this message and 70000 the one from
  // u16_arg.
  if (*port < 1024) return Error("Port must be between 1024 and 65535");
  auto r = settings::update_settings(inv.app, [&](settings::AppSettings& s) {
    s.api_port = *port;
    return true;
  });
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> start_http_api_server(const Invocation& inv) {
  auto port = settings::load_settings(inv.app).api_port;
  if (auto r = http_api::start_http_api_thread(inv.app, port, http_api::http_api_state(inv.app));
      !r) {
    QLOG_DEBUG(kTarget, "start_http_api_server failed: {}", r.error().full());
    return Error(r.error().full());
  }
  return Json(nullptr);
}

Result<Json> stop_http_api_server(const Invocation& inv) {
  if (auto r = http_api::stop_http_api_server_task(inv.app, http_api::http_api_state(inv.app)); !r)
    return std::move(r).error();
  return Json(nullptr);
}

Result<Json> get_http_api_status(const Invocation& inv) {
  auto status = http_api::get_http_api_status(http_api::http_api_state(inv.app));
  return Json::parse(http_api::status_json(status).dump());
}

QUORRIL_REGISTER_COMMANDS(http_api) {
  table.add_sync("set_api_enabled", set_api_enabled);
  table.add_sync("set_api_port", set_api_port);
  table.add_sync("start_http_api_server", start_http_api_server);
  table.add_async("stop_http_api_server", [](const Invocation& inv, Reply reply) {
    // The stop runs in the background and answers from there. inv and reply are copied into the
    // task because it can outlive this call; when the task is not accepted, the error is sent from
    // here, so the page still gets an answer.
    if (!run_in_background(inv.app, [inv, reply] { reply(stop_http_api_server(inv)); }))
      reply(Error("The program is ending"));
  });
  table.add_sync("get_http_api_status", get_http_api_status);
}

}  // namespace quorril::commands
