/*
 * Answers the phone server's commands by handing the work to the smartmic module and turning its
 * results into JSON. Settings commands share a few helpers that take a pointer to the settings
 * field, so most of them are one-line entries in the registration table; the port and the token
 * lifetime have setters of their own because their numbers need checking. Setters write the
 * settings and do nothing to a running server. Commands about devices and pairing first have the
 * stored device list loaded into the shared state. Stopping the server is the one command that
 * runs in the background and replies later.
 */
#include "commands/smartmic.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "settings/settings.h"
#include "smartmic/network.h"
#include "smartmic/pairing.h"
#include "smartmic/qr_code.h"
#include "smartmic/state.h"
#include "core/worker_threads.h"

namespace quorril::commands::smartmic_commands {
namespace {

using settings::AppSettings;
namespace sm = quorril::smartmic;

// Gives argument errors one shape, with the key named first and the reason after it.
Error invalid(std::string_view key, std::string_view what) {
  return Error(fmt::format("invalid args `{}` for command: {}", key, what));
}

// Applies the change to the settings object that update_settings hands over, so fields the change
// does not touch keep their values. The setters' lambdas capture locals by reference, which relies
// on the callback running before update_settings returns.
Result<Json> save_change(const Invocation& inv, const std::function<void(AppSettings&)>& change) {
  auto r = settings::update_settings(inv.app, [&](AppSettings& s) {
    change(s);
    return true;
  });
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

// A key that is missing or null means none; otherwise it must be a string.
Result<std::optional<std::string>> optional_string(const Invocation& inv, std::string_view key) {
  // An empty value here means the argument was not given, not that reading it failed. The
  // function's result has two layers: the outer one carries an error, the inner one says whether
  // there is a string.
  auto v = optional_arg(inv, key);
  if (!v) return std::optional<std::string>();
  // An empty string passes this test and stays distinct from none.
  if (!v->is_string()) return invalid(key, "invalid type, expected a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

// Works for plain and optional fields alike; the field's type picks the branch at compile time.
template <typename Field>
Result<Json> get_field(const Invocation& inv, Field AppSettings::*field) {
  AppSettings s = settings::load_settings(inv.app);
  const auto& value = s.*field;
  if constexpr (requires { value.has_value(); }) {
    // Tests presence, not the value, so a stored lifetime of 0 is answered as 0 and only an unset
    // one as null.
    return value ? Json(*value) : Json(nullptr);
  } else {
    return Json(value);
  }
}

Result<Json> set_flag(const Invocation& inv, bool AppSettings::*field) {
  auto v = bool_arg(inv, "enabled");
  if (!v) return std::move(v).error();
  return save_change(inv, [&](AppSettings& s) { s.*field = *v; });
}

// Leaving the key out, or sending null, clears the stored value; the empty string is stored as it
// is. The key is a parameter because the argument is called "url", "id" or "address" depending on
// the command.
Result<Json> set_text(const Invocation& inv, std::string_view key,
                      std::optional<std::string> AppSettings::*field) {
  auto v = optional_string(inv, key);
  if (!v) return std::move(v).error();
  // The inner optional is assigned whole, so none overwrites an earlier text.
  return save_change(inv, [&](AppSettings& s) { s.*field = *v; });
}

}  // namespace

Result<Json> start_smartmic_server(const Invocation& inv) {
  auto r = sm::start_smartmic_server(inv.app);
  if (!r) return std::move(r).error();
  return Json(*r);
}

// Does not answer until the stop call has returned, and has no failure to report.
Result<Json> stop_smartmic_server(const Invocation& inv) {
  sm::stop_smartmic_server(inv.app);
  return Json(nullptr);
}

Result<Json> get_paired_devices(const Invocation& inv) {
  auto state = sm::smartmic_state(inv.app);
  // The store is read before the first answer, so the list shown (and any
  // removal or reset saved from it) is the stored one.
  (void)sm::ensure_paired_devices_loaded(inv.app, *state);
  // nlohmann::json orders keys alphabetically; the ordered form keeps the
  // field order the page expects.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : sm::get_paired_devices(*state)) {
    nlohmann::ordered_json o;
    o["token"] = d.token;
    o["name"] = d.name;
    o["last_connected"] = d.last_connected;
    o["created_at"] = d.created_at;
    list.push_back(std::move(o));
  }
  return Json::parse(list.dump());
}

// The token picks the device to remove. Loading and revoking can both fail, and both failures get
// the same prefix.
Result<Json> remove_paired_device(const Invocation& inv) {
  auto token = string_arg(inv, "token");
  if (!token) return std::move(token).error();
  auto state = sm::smartmic_state(inv.app);
  // A failed load ends the command here, before anything is revoked, whereas listing the devices
  // carries on with what the state holds.
  if (auto r = sm::ensure_paired_devices_loaded(inv.app, *state); !r) {
    return Error(fmt::format("Failed to remove device: {}", r.error().message()));
  }
  if (auto r = sm::revoke_paired_device(inv.app, *state, *token); !r) {
    return Error(fmt::format("Failed to remove device: {}", r.error().message()));
  }
  return Json(nullptr);
}

Result<Json> reset_smartmic_tokens(const Invocation& inv) {
  auto r = sm::reset_smartmic_tokens(inv.app, *sm::smartmic_state(inv.app));
  if (!r) return Error(r.error().message());
  return Json(nullptr);
}

// The outcome of the load is dropped, so only an error from making the code itself reaches the
// caller.
Result<Json> get_smartmic_qr_code(const Invocation& inv) {
  auto state = sm::smartmic_state(inv.app);
  (void)sm::ensure_paired_devices_loaded(inv.app, *state);
  auto r = sm::get_smartmic_qr_code(inv.app);
  if (!r) return std::move(r).error();
  return Json(*r);
}

// The address the QR code carries, for the user to read or type.
Result<Json> get_smartmic_pairing_url(const Invocation& inv) {
  auto state = sm::smartmic_state(inv.app);
  (void)sm::ensure_paired_devices_loaded(inv.app, *state);
  auto r = sm::current_pairing_url(inv.app);
  if (!r) return std::move(r).error();
  return Json(*r);
}

// Refuses in two stages with different messages: 70000 or "8080" is an invalid argument, 80 is a
// valid number below the permitted range, and 8080 is saved.
Result<Json> set_smartmic_port(const Invocation& inv) {
  if (!inv.args.is_object() || !inv.args.contains("port")) {
    return invalid("port", "command requires key `port`");
  }
  const Json& v = inv.args.at("port");
  // The JSON library keeps signed and unsigned integers apart. An unsigned value is compared as
  // uint64_t because a very large one read as int64_t could come out negative. A fraction such as
  // 8080.0 is not an integer and is refused.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > 65535) ||
      (!v.is_number_unsigned() && (v.get<int64_t>() < 0 || v.get<int64_t>() > 65535))) {
    return invalid("port", "invalid type, expected an integer from 0 to 65535");
  }
  // The check above has bounded the value to 0 to 65535, so the narrowing loses nothing.
  auto port = static_cast<uint16_t>(v.get<int64_t>());
  if (port < 1024) return Error("Port must be between 1024 and 65535");
  return save_change(inv, [&](AppSettings& s) { s.smartmic_port = port; });
}

// A missing or null "hours" stores none, which differs from storing 0.
Result<Json> set_smartmic_token_ttl_hours(const Invocation& inv) {
  auto v = optional_arg(inv, "hours");
  std::optional<uint64_t> hours;
  if (v) {
    if (v->is_number_unsigned()) {
      hours = v->get<uint64_t>();
    } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
      // Reached by a value held as a signed integer, which JSON built in code may contain even
      // when it is not negative. Negative numbers, fractions and strings end in the error below.
      hours = static_cast<uint64_t>(v->get<int64_t>());
    } else {
      return invalid("hours", "invalid type, expected a non-negative integer or null");
    }
  }
  return save_change(inv, [&](AppSettings& s) { s.smartmic_token_ttl_hours = hours; });
}

// A failed lookup is an error, while a lookup that finds nothing answers an empty array.
Result<Json> list_smartmic_network_interfaces(const Invocation& inv) {
  auto list = sm::list_smartmic_network_interfaces(inv.app);
  if (!list) return std::move(list).error();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *list) {
    nlohmann::ordered_json o;
    o["name"] = e.name;
    o["ip"] = e.ip;
    out.push_back(std::move(o));
  }
  return Json::parse(out.dump());
}

Result<Json> get_smartmic_hostname(const Invocation& inv) {
  return Json(sm::get_smartmic_hostname(inv.app));
}

}  // namespace quorril::commands::smartmic_commands

// Field pointers bind each simple getter and setter to its setting. A getter and its setter must
// name the same field, which the compiler cannot check between fields of one type.
QUORRIL_REGISTER_COMMANDS(smartmic) {
  using namespace quorril::commands::smartmic_commands;
  using quorril::commands::Invocation;
  using quorril::commands::Reply;
  using AS = quorril::settings::AppSettings;
  table.add_sync("start_smartmic_server", start_smartmic_server);
  // The invocation and the reply are copied into the job because it can outlive this handler. When
  // the job is not accepted, the reply is sent from here, so the caller is not left waiting.
  table.add_async("stop_smartmic_server", [](const Invocation& inv, Reply reply) {
    if (!run_in_background(inv.app, [inv, reply] { reply(stop_smartmic_server(inv)); }))
      reply(quorril::Error("The program is ending"));
  });
  table.add_sync("get_paired_devices", get_paired_devices);
  table.add_sync("remove_paired_device", remove_paired_device);
  table.add_sync("reset_smartmic_tokens", reset_smartmic_tokens);
  table.add_sync("get_smartmic_qr_code", get_smartmic_qr_code);
  table.add_sync("get_smartmic_pairing_url", get_smartmic_pairing_url);
  table.add_sync("get_smartmic_enabled",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_enabled); });
  table.add_sync("set_smartmic_enabled",
                 [](const Invocation& i) { return set_flag(i, &AS::smartmic_enabled); });
  table.add_sync("get_smartmic_port",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_port); });
  table.add_sync("set_smartmic_port", set_smartmic_port);
  table.add_sync("get_smartmic_relay_enabled",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_relay_enabled); });
  table.add_sync("set_smartmic_relay_enabled",
                 [](const Invocation& i) { return set_flag(i, &AS::smartmic_relay_enabled); });
  table.add_sync("get_smartmic_relay_url",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_relay_url); });
  table.add_sync("set_smartmic_relay_url",
                 [](const Invocation& i) { return set_text(i, "url", &AS::smartmic_relay_url); });
  table.add_sync("get_smartmic_machine_id",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_machine_id); });
  table.add_sync("set_smartmic_machine_id",
                 [](const Invocation& i) { return set_text(i, "id", &AS::smartmic_machine_id); });
  table.add_sync("get_smartmic_machine_id_enabled", [](const Invocation& i) {
    return get_field(i, &AS::smartmic_machine_id_enabled);
  });
  table.add_sync("set_smartmic_machine_id_enabled",
                 [](const Invocation& i) { return set_flag(i, &AS::smartmic_machine_id_enabled); });
  table.add_sync("get_smartmic_token_ttl_hours",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_token_ttl_hours); });
  table.add_sync("set_smartmic_token_ttl_hours", set_smartmic_token_ttl_hours);
  table.add_sync("get_smartmic_bind_address",
                 [](const Invocation& i) { return get_field(i, &AS::smartmic_bind_address); });
  table.add_sync("set_smartmic_bind_address", [](const Invocation& i) {
    return set_text(i, "address", &AS::smartmic_bind_address);
  });
  table.add_sync("list_smartmic_network_interfaces", list_smartmic_network_interfaces);
  table.add_sync("get_smartmic_hostname", get_smartmic_hostname);
}
