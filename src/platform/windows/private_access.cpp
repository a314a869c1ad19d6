/*
 * Builds, applies and checks access lists around one identity, the user in this process's token.
 * For writing, that identity is turned into text, placed in a descriptor string and parsed by
 * Windows into a descriptor, whose list can then be put on an existing path. The two checks go the
 * other way: they read a path's security data and compare its identifiers in binary form with the
 * token's. No state is kept between calls, and system memory is released by scope guards on most
 * paths.
 */
#include "platform/windows/private_access.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/wide_text.h"

namespace quorril::platform::windows {
namespace {

struct CloseHandleOnExit {
  HANDLE h;
  ~CloseHandleOnExit() { CloseHandle(h); }
};

struct LocalFreeOnExit {
  void* p;
  ~LocalFreeOnExit() { LocalFree(p); }
};

// The TOKEN_USER of this process, in a buffer the caller keeps.
Result<std::vector<unsigned char>> token_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return Error(error_text(GetLastError()));
  CloseHandleOnExit closer{token};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The TOKEN_USER at the start of this buffer points to an identifier stored further on in it, so
  // callers must keep the vector alive while they use User.Sid.
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return Error(error_text(GetLastError()));
  return buffer;
}

// For S-1-5-21-7 and a folder this gives D:P(A;OICI;FA;;;S-1-5-21-7); for a file the OICI part is
// left empty.
std::wstring private_sddl(const std::string& sid, bool folder) {
  return to_wide("D:P(A;" + std::string(folder ? "OICI" : "") + ";FA;;;" + sid + ")");
}

}  // namespace

Result<std::string> current_user_sid() {
  auto user = token_user();
  if (!user) return std::move(user).error();
  auto* info = reinterpret_cast<TOKEN_USER*>(user->data());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(info->User.Sid, &text)) return Error(error_text(GetLastError()));
  LocalFreeOnExit freer{text};
  return to_utf8(text);
}

Result<PrivateAccess> PrivateAccess::for_current_user(bool folder) {
  auto sid = current_user_sid();
  if (!sid) return std::move(sid).error();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(private_sddl(*sid, folder).c_str(),
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return Error(error_text(GetLastError()));
  }
  PrivateAccess access;
  access.descriptor_.reset(sd);
  access.attributes_.nLength = sizeof access.attributes_;
  // Borrowed from descriptor_, which frees it. The descriptor lives on the heap, so moving the
  // object leaves this pointer valid.
  access.attributes_.lpSecurityDescriptor = sd;
  access.attributes_.bInheritHandle = FALSE;
  return access;
}

Result<void> restrict_to_current_user(const std::filesystem::path& path, bool folder) {
  auto access = PrivateAccess::for_current_user(folder);
  if (!access) return std::move(access).error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(access->descriptor(), &present, &dacl, &defaulted))
    return Error(error_text(GetLastError()));
  std::wstring name = path.wstring();
  // Only the list is passed on, not the descriptor's own protected flag, so
  // PROTECTED_DACL_SECURITY_INFORMATION has to ask again for inherited entries to be kept out.
  // dacl points into access, which must outlive this call.
  DWORD rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return Error(error_text(rc));
  return {};
}

// Groups count as others, even one the user belongs to, such as the administrators. A list with no
// entries grants nothing and gives false.
Result<bool> open_to_others(const std::filesystem::path& path) {
  auto user = token_user();
  if (!user) return std::move(user).error();
  auto* info = reinterpret_cast<TOKEN_USER*>(user->data());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Error(error_text(rc));
  LocalFreeOnExit freer{sd};
  // No list at all lets everyone in.
  if (dacl == nullptr) return true;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
    return Error(error_text(GetLastError()));
  bool others = false;
  for (DWORD i = 0; i < dacl->AceCount && !others; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // The identifier is stored inside the entry itself, starting at SidStart, so its address
    // serves as the PSID and nothing is freed here.
    PSID grantee = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    others = !EqualSid(grantee, info->User.Sid) && !EqualSid(grantee, system);
  }
  FreeSid(system);
  return others;
}

Result<bool> owned_by_current_user(const std::filesystem::path& path) {
  auto user = token_user();
  if (!user) return std::move(user).error();
  auto* info = reinterpret_cast<TOKEN_USER*>(user->data());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Error(error_text(rc));
  LocalFreeOnExit freer{sd};
  // owner points into sd, so the comparison has to happen before the guard frees it. The match is
  // exact: a path owned by a group gives false, even if the user is a member.
  return owner != nullptr && EqualSid(owner, info->User.Sid) != FALSE;
}

}  // namespace quorril::platform::windows
