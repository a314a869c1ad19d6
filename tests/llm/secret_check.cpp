// Stores, reads, replaces and deletes a secret through the Secret Service
// backend. Run by run_secret_test.sh inside a private D-Bus session with its
// own keyring daemon; exits 0 when every step behaved.
#include <cstdio>
#include <string>

#include "platform/linux/secret_store.h"

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  } else {
    std::fprintf(stderr, "ok: %s\n", what);
  }
}

}  // namespace

int main() {
  auto store = quorril::platform::linux_secret::make_secret_service_store();
  const char* service = "quorril";
  const char* user = "remote_api_key";

  auto missing = store->read(service, user);
  check(missing.ok() && !missing->has_value(), "no entry before the first write");

  check(store->write(service, user, "sk-first-é").ok(), "write");
  auto first = store->read(service, user);
  check(first.ok() && first->has_value() && **first == "sk-first-é", "read back what was written");

  check(store->write(service, user, "sk-second").ok(), "replace");
  auto second = store->read(service, user);
  check(second.ok() && **second == "sk-second", "read the replaced secret");

  auto other = store->read(service, "another_user");
  check(other.ok() && !other->has_value(), "entries are told apart by user");

  auto removed = store->remove(service, user);
  check(removed.ok() && *removed, "delete");
  auto gone = store->read(service, user);
  check(gone.ok() && !gone->has_value(), "no entry after delete");
  auto again = store->remove(service, user);
  check(again.ok() && !*again, "deleting a missing entry reports false");

  return failures == 0 ? 0 : 1;
}
