/*
 * Stores, looks up and deletes secrets through libsecret's blocking password calls. A call builds
 * an attribute table from service and user, passes it along with the one static schema, and turns
 * a GError into an Error. The store object keeps no state between calls: an item is found by the
 * schema and the two attributes, so these have to be the same for writing, reading and removing.
 */
#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace quorril::platform::linux_secret {
namespace {

// The schema's name is part of what a lookup matches (SECRET_SCHEMA_NONE leaves that on), so
// changing it or an attribute name makes items already stored unreachable. The nullptr entry ends
// the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.tandrel.quorril.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

// The table frees its keys and values with g_free, which is why even the literal keys are
// duplicated.
Attributes attributes(const std::string& service, const std::string& user) {
  Attributes t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(t.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(t.get(), g_strdup("user"), g_strdup(user.c_str()));
  return t;
}

// Takes ownership of `raw` and frees it; null is accepted and gives the fallback text.
Error error_of(GError* raw, const char* fallback) {
  std::unique_ptr<GError, ErrorDeleter> e(raw);
  return Error(e && e->message ? std::string(e->message) : std::string(fallback));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    std::string s(service), u(user), value(secret);
    // libsecret takes the secret as a C string, so whatever follows a NUL would be dropped without
    // an error.
    if (value.find('\0') != std::string::npos) return Error("the secret holds a NUL character");
    auto attrs = attributes(s, u);
    std::string label = fmt::format("{} ({})", s, u);
    GError* err = nullptr;
    gboolean ok = secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), value.c_str(), nullptr, &err);
    if (!ok || err != nullptr) return error_of(err, "the secret service refused the item");
    return {};
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view user) override {
    auto attrs = attributes(std::string(service), std::string(user));
    GError* err = nullptr;
    gchar* found = secret_password_lookupv_sync(schema(), attrs.get(), nullptr, &err);
    if (err != nullptr) return error_of(err, "the secret service could not be read");
    // No result and no error means there is no such item: an empty optional, which callers can
    // tell from a failed lookup.
    if (found == nullptr) return std::optional<std::string>{};
    std::string value(found);
    // libsecret's own free function also wipes the buffer, which g_free would not.
    secret_password_free(found);
    return std::optional<std::string>(std::move(value));
  }

  Result<bool> remove(std::string_view service, std::string_view user) override {
    auto attrs = attributes(std::string(service), std::string(user));
    GError* err = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &err);
    if (err != nullptr) return error_of(err, "the secret service could not delete the item");
    // False without an error means that nothing matched.
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace quorril::platform::linux_secret
