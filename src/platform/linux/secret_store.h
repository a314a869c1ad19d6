// The credential store on the Secret Service (GNOME Keyring, KWallet) through
// libsecret. An entry is an item of the default collection whose attributes
// are "service" and "user"; the secret is the text's UTF-8 bytes. Every call
// talks to the session bus synchronously and blocks until the service
// answers (a locked collection may ask the user to unlock it). Never logs a
// secret. Thread-safe.
#pragma once

#include <memory>

#include "platform/credentials.h"

namespace quorril::platform::linux_secret {

std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace quorril::platform::linux_secret
