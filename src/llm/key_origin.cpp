/*
 * Releases the stored API key for an address only when its origin equals the trusted one in a
 * small JSON record. Changes to the record go through update(), which reads, alters and atomically
 * rewrites the file under its lock, and lookups take the same lock. While no file exists, the
 * trusted origin is derived from a remote address that the caller passes or the settings supply.
 */
#include "llm/key_origin.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/json_io.h"
#include "core/url.h"
#include "llm/connect_settings.h"
#include "llm/llm.h"
#include "platform/credentials.h"

namespace quorril::llm {
namespace {

Result<std::filesystem::path> record_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::move(dir).error();
  if (auto made = fs::create_dir_all(*dir); !made) return std::move(made).error();
  return *dir / kKeyOriginFile;
}

// A missing key, a null and a value of another type all read as nothing, so a malformed field
// trusts no origin.
std::optional<std::string> optional_text(const json::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The record, `fallback_url`'s origin as trusted when there is no file yet.
KeyOrigin read_record(const std::filesystem::path& path, std::string_view fallback_url) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return KeyOrigin{url_origin(fallback_url), {}};
  auto text = fs::read_file(path);
  // A file that exists but cannot be read or parsed gives an empty record, not the fallback, so
  // damage withholds the key until an origin is trusted again.
  if (!text) return {};
  auto doc = json::parse_json_strict(*text);
  if (!doc || !doc->is_object()) return {};
  return KeyOrigin{optional_text(*doc, "trusted"), optional_text(*doc, "pending")};
}

Result<void> write_record(const std::filesystem::path& path, const KeyOrigin& record) {
  json::Json doc = json::Json::object();
  doc["trusted"] = record.trusted ? json::Json(*record.trusted) : json::Json(nullptr);
  doc["pending"] = record.pending ? json::Json(*record.pending) : json::Json(nullptr);
  return fs::write_file_atomic(path, doc.dump(2) + "\n", 0600);
}

// An error from `change` returns before the write and leaves the file as it was. A successful
// change is written even if it altered nothing, and from then on the fallback address no longer
// counts.
template <typename F>
Result<void> update(const AppHandle& app, std::string_view fallback_url, F change) {
  auto path = record_path(app);
  if (!path) return std::move(path).error();
  std::lock_guard lock(fs::file_lock(*path));
  KeyOrigin record = read_record(*path, fallback_url);
  if (auto r = change(record); !r) return r;
  return write_record(*path, record);
}

}  // namespace

std::optional<std::string> url_origin(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https"))
    return std::nullopt;
  return url::origin(*parsed);
}

KeyOrigin load_key_origin(const AppHandle& app) {
  auto path = record_path(app);
  if (!path) return {};
  std::lock_guard lock(fs::file_lock(*path));
  return read_record(*path, load_llm_connect_settings(app).remote_url);
}

Result<void> trust_remote_url(const AppHandle& app, std::string_view remote_url) {
  return update(app, remote_url, [&](KeyOrigin& r) -> Result<void> {
    // An address without an http(s) host has no origin, so choosing one clears the trust and the
    // key goes nowhere.
    r.trusted = url_origin(remote_url);
    r.pending.reset();
    return {};
  });
}

Result<void> note_imported_remote_url(const AppHandle& app, std::string_view previous_url,
                                      std::string_view remote_url) {
  auto origin = url_origin(remote_url);
  // With no record yet, this also writes down the origin of the previous address as trusted;
  // otherwise a later lookup would derive trust from the imported one.
  return update(app, previous_url, [&](KeyOrigin& r) -> Result<void> {
    if (!origin || origin == r.trusted) {
      r.pending.reset();
    } else {
      r.pending = origin;
    }
    return {};
  });
}

Result<void> confirm_pending_origin(const AppHandle& app, std::string_view origin) {
  auto remote_url = load_llm_connect_settings(app).remote_url;
  return update(app, remote_url, [&](KeyOrigin& r) -> Result<void> {
    // Comparing with the caller's origin makes a confirmation fail if another import has replaced
    // the pending origin since the user saw it.
    if (!r.pending || *r.pending != origin)
      return Error("No remote server address is waiting for confirmation");
    r.trusted = r.pending;
    r.pending.reset();
    return {};
  });
}

namespace {

std::optional<std::string> trusted_origin(const AppHandle& app,
                                          std::optional<std::string_view> saved_remote_url) {
  if (!saved_remote_url) return load_key_origin(app).trusted;
  auto path = record_path(app);
  if (!path) return std::nullopt;
  std::lock_guard lock(fs::file_lock(*path));
  return read_record(*path, *saved_remote_url).trusted;
}

}  // namespace

std::optional<std::string> stored_key_for(const AppHandle& app, std::string_view url,
                                          std::optional<std::string_view> saved_remote_url) {
  auto origin = url_origin(url);
  // The first test is needed because two empty optionals compare equal: an address without an
  // origin would otherwise match a record that trusts nothing.
  if (!origin || origin != trusted_origin(app, saved_remote_url)) return std::nullopt;
  return get_remote_api_key(app);
}

bool key_withheld_for(const AppHandle& app, std::string_view url,
                      std::optional<std::string_view> saved_remote_url) {
  auto key = get_remote_api_key(app);
  // An empty stored key counts as none, so nothing is reported as withheld.
  if (!key || key->empty()) return false;
  auto origin = url_origin(url);
  return !origin || origin != trusted_origin(app, saved_remote_url);
}

}  // namespace quorril::llm
