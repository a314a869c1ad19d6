// Which server may receive the stored remote API key: the origin
// ("scheme://host[:port]") that the user chose, kept in
// "remote_key_origin.json" in the application data directory beside
// llm_connect.json, and an origin waiting for the user's confirmation.
//
// The key goes only to the trusted origin. Typing a new remote address in
// the settings screen (or storing a key) trusts its origin; an imported
// configuration that points the remote address elsewhere only makes that
// origin pending until the user confirms it in the main window, so a file
// received from someone else cannot send the key to their server. Before the
// record exists (an installation from before it), the origin of the saved
// remote address is the trusted one.
//
// Every load-modify-save holds the record file's lock; thread-safe. A record
// that cannot be read trusts nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/result.h"

namespace quorril::llm {

inline constexpr const char* kKeyOriginFile = "remote_key_origin.json";

struct KeyOrigin {
  std::optional<std::string> trusted;
  std::optional<std::string> pending;
};

// The origin of an address, or nothing when it names no http(s) host.
std::optional<std::string> url_origin(std::string_view url);

KeyOrigin load_key_origin(const AppHandle& app);

// The user chose `remote_url`: its origin becomes the trusted one and
// nothing stays pending.
Result<void> trust_remote_url(const AppHandle& app, std::string_view remote_url);

// An import changed the remote address from `previous_url` to `remote_url`.
// The trusted origin is the record's, or that of `previous_url` when there
// is no record yet. A new origin other than the trusted one becomes
// pending; the trusted one itself clears what was pending.
Result<void> note_imported_remote_url(const AppHandle& app, std::string_view previous_url,
                                      std::string_view remote_url);

// Makes the pending origin trusted. Fails when `origin` is not the pending
// one ("No remote server address is waiting for confirmation").
Result<void> confirm_pending_origin(const AppHandle& app, std::string_view origin);

// The stored API key when `url` lies on the trusted origin; nothing when no
// key is stored, the store cannot be reached or the origin is not trusted.
// `saved_remote_url` is the saved remote address when the caller holds it
// (read from llm_connect.json otherwise), for an installation without a
// record yet.
std::optional<std::string> stored_key_for(
    const AppHandle& app, std::string_view url,
    std::optional<std::string_view> saved_remote_url = std::nullopt);

// Whether a key is stored but `url` is not on the trusted origin.
bool key_withheld_for(const AppHandle& app, std::string_view url,
                      std::optional<std::string_view> saved_remote_url = std::nullopt);

}  // namespace quorril::llm
