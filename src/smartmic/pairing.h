// Paired phones and their tokens: the in-memory list of SmartMicState and its
// mirror smartmic_devices.json (key "paired_devices", through the key-value
// store service, written with mode 0600), the first token, updates when a
// phone connects, revocation, reset and the token check of "/ws".
//
// Every change of the list is made under the list's lock and saved whole
// under the same lock. A revocation or reset is written to the file before
// the phone is told and before the call returns. The device slot and the list are never locked at the
// same time. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

struct SmartMicState;

inline constexpr const char* kDevicesFile = "smartmic_devices.json";
inline constexpr const char* kInitialDeviceName = "Initial pairing token";

struct PairedDevice {
  std::string token;
  std::string name;
  std::string last_connected;  // RFC 3339, empty when never connected
  std::string created_at;      // RFC 3339, empty when unknown
  bool operator==(const PairedDevice&) const = default;
};

// A random UUID version 4, lower-case and hyphenated.
std::string new_uuid_v4();
// The UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// Reads RFC 3339 ("T", "t" or a space between date and time; optional
// fraction; "Z", "z" or an offset up to 23:59).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// Equal texts, compared without an early exit on the first differing byte.
bool tokens_equal(std::string_view a, std::string_view b);

// Fills the list from the store (the store wins over what memory held) and
// issues the first token when the list is empty. Fails only with "Failed to
// create initial pairing token: {}".
Result<void> load_paired_devices(const AppHandle& app, SmartMicState& state);
// Loads the list once when no load has succeeded yet (before a command reads
// or replaces it).
Result<void> ensure_paired_devices_loaded(const AppHandle& app, SmartMicState& state);
// The caller holds the list's lock.
Result<void> save_paired_devices(const AppHandle& app, const std::vector<PairedDevice>& devices);
// Upsert by token: a known token takes the new name and last_connected.
Result<void> update_paired_device(const AppHandle& app, SmartMicState& state,
                                  const PairedDevice& device);
// Only a listed token is updated; returns false (and saves nothing) when the
// token is no longer listed.
Result<bool> touch_paired_device(const AppHandle& app, SmartMicState& state,
                                 const std::string& token, const std::string& name,
                                 const std::string& last_connected);
// Removes every entry with the token and writes the file; then tells a
// connected phone with that token "Device removed" and closes its session
// (also when the write failed, which is then returned).
Result<void> revoke_paired_device(const AppHandle& app, SmartMicState& state,
                                  const std::string& token);
// Tells a connected phone "Token reset" and closes it, then replaces the
// list with one new device. Fails with "Failed to reset tokens: {}".
Result<void> reset_smartmic_tokens(const AppHandle& app, SmartMicState& state);
std::vector<PairedDevice> get_paired_devices(SmartMicState& state);
bool is_token_listed(SmartMicState& state, std::string_view token);
// The entry's stored name when it is a session name, else a fresh one.
std::string session_device_name(SmartMicState& state, std::string_view token);

// The token check of "/ws": true for a listed token whose lifetime has not
// run out; an expired device is revoked first.
bool validate_device_token(const AppHandle& app, SmartMicState& state, const std::string& token);

}  // namespace quorril::smartmic
