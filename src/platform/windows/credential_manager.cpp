// Secrets in the Windows Credential Manager: one generic credential per
// entry, target "<user>.<service>", user name `user`, no alias, kept across
// the user's logon sessions; the secret is its blob of UTF-16 code units
// without a terminating zero. Errors carry the system's text, never the
// secret.
#include <windows.h>

#include <wincred.h>

#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

// User "ann" and service "mail" give "ann.mail". All three operations build the target here, so a
// changed format would no longer find entries already stored.
std::wstring target_name(std::string_view service, std::string_view user) {
  return windows::to_wide(std::string(user) + "." + std::string(service));
}

class CredentialManagerStore final : public CredentialStore {
 public:
  // The credential only points into these local strings, so they must live until CredWriteW
  // returns. Writing to a target that exists replaces its credential.
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    std::wstring target = target_name(service, user);
    std::wstring user_name = windows::to_wide(user);
    std::wstring blob = windows::to_wide(secret);
    // The limit is in bytes while size() counts UTF-16 units of two bytes each: 2560 bytes hold
    // 1280 units, so a secret of 1281 is refused before the system is asked.
    if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
      return Error("Failed to store the credential: the secret is too long");
    }
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user_name.data();
    cred.TargetAlias = nullptr;
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    const BOOL ok = CredWriteW(&cred, 0);
    // Wipes the UTF-16 copy before either return below; unlike a plain memset, this call is not
    // optimised away although the buffer is not read again.
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!ok) return Error("Failed to store the credential: " + windows::error_text(GetLastError()));
    return {};
  }

  Result<std::optional<std::string>> read(std::string_view service,
                                          std::string_view user) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      const DWORD code = GetLastError();
      // A missing entry is an empty optional, not an error, so callers can tell "nothing stored"
      // from a failed read.
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
      return Error("Failed to read the credential: " + windows::error_text(code));
    }
    // The blob has no terminating zero, so its length must come from the byte count: 12 bytes are
    // 6 units. The view points into memory that CredFree releases, hence the conversion to UTF-8
    // first.
    std::wstring_view wide(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                           cred->CredentialBlobSize / sizeof(wchar_t));
    std::optional<std::string> secret(windows::to_utf8(wide));
    CredFree(cred);
    return secret;
  }

  Result<bool> remove(std::string_view service, std::string_view user) override {
    if (CredDeleteW(target_name(service, user).c_str(), CRED_TYPE_GENERIC, 0)) return true;
    const DWORD code = GetLastError();
    // Nothing to delete counts as success with the value false; true means that an entry was
    // removed.
    if (code == ERROR_NOT_FOUND) return false;
    return Error("Failed to delete the credential: " + windows::error_text(code));
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_credential_manager_store() {
  return std::make_shared<CredentialManagerStore>();
}

}  // namespace quorril::platform::win32
