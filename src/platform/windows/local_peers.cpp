// The owner of a loopback connection on Windows: the process that owns the
// client's socket in the TCP table (GetExtendedTcpTable), and that process's
// user. Users are compared by their security identifiers; the numbers the
// interface hands out only say "this user" or "another user".
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <windows.h>

#include <sddl.h>

#include <string>

#include "platform/windows/private_access.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"

namespace quorril::platform::win32 {
namespace {

constexpr uint32_t kThisUser = 1;
constexpr uint32_t kAnotherUser = 2;

std::optional<std::string> process_user(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  std::optional<std::string> out;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      out = windows::to_utf8(text);
      LocalFree(text);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return out;
}

class TcpTablePeers final : public LocalPeers {
 public:
  std::optional<uint32_t> owner(const Ipv4Endpoint& client, const Ipv4Endpoint& server) override {
    ULONG size = 0;
    DWORD r = GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    std::string table;
    for (int attempt = 0; attempt < 4 && r == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
      table.assign(size, '\0');
      r = GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (r != NO_ERROR) return std::nullopt;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      // Addresses in network order, ports in the low 16 bits in network order.
      if (ntohl(row.dwLocalAddr) != client.address ||
          ntohs(static_cast<u_short>(row.dwLocalPort)) != client.port ||
          ntohl(row.dwRemoteAddr) != server.address ||
          ntohs(static_cast<u_short>(row.dwRemotePort)) != server.port) {
        continue;
      }
      auto user = process_user(row.dwOwningPid);
      if (!user) return std::nullopt;
      auto me = windows::current_user_sid();
      if (!me) return std::nullopt;
      return *user == *me ? kThisUser : kAnotherUser;
    }
    return std::nullopt;
  }
  uint32_t current_user() override { return kThisUser; }
};

}  // namespace

std::shared_ptr<LocalPeers> make_tcp_table_peers() { return std::make_shared<TcpTablePeers>(); }

}  // namespace quorril::platform::win32
