// The Win32 services that need no display, on the real system of the Wine
// prefix: the Credential Manager, the Run key, the single-instance hand-off
// between processes and the network facts against Linux's own view.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincred.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/windows/command_line.h"
#include "platform/windows/private_access.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win32_backends.h"
#include "unix_command.h"

namespace quorril::platform::win32 {
namespace {

// Strips the end of the text and leaves leading blanks alone. Shell output ends in a newline,
// which would spoil a comparison with a bare address or host name; text made up of nothing else
// becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

TEST(CredentialManager, SecretRoundTripsAsAGenericCredentialOfUtf16Units) {
  auto store = make_credential_manager_store();
  const std::string secret = "sk-ключ-密钥-😀";
  // Clears whatever an interrupted run may have left, and shows that removing an absent secret
  // still gives ok().
  ASSERT_TRUE(store->remove("quorril-test", "remote_api_key").ok());
  ASSERT_TRUE(store->write("quorril-test", "remote_api_key", "first").ok());
  ASSERT_TRUE(store->write("quorril-test", "remote_api_key", secret).ok()) << "replaces";
  auto back = store->read("quorril-test", "remote_api_key");
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back->value_or(""), secret);

  // What other programs see: the target, the user name, the persistence and
  // the blob's code units without a terminating zero.
  PCREDENTIALW cred = nullptr;
  // The target name is the key, a dot and then the service, the reverse of the argument order of
  // write().
  ASSERT_TRUE(CredReadW(L"remote_api_key.quorril-test", CRED_TYPE_GENERIC, 0, &cred));
  EXPECT_EQ(std::wstring(cred->UserName), L"remote_api_key");
  EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // CredentialBlobSize counts bytes and the blob has no terminator, so the length is passed
  // explicitly as bytes / 2, the size of wchar_t on Windows.
  EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                         cred->CredentialBlobSize / sizeof(wchar_t)),
            windows::to_wide(secret));
  EXPECT_EQ(cred->CredentialBlobSize % sizeof(wchar_t), 0u);
  CredFree(cred);

  auto removed = store->remove("quorril-test", "remote_api_key");
  ASSERT_TRUE(removed.ok());
  // ok() says that the call worked, the value whether there was something to delete. Likewise
  // read() of an absent secret succeeds with an empty optional instead of an error.
  EXPECT_TRUE(*removed);
  auto gone = store->read("quorril-test", "remote_api_key");
  ASSERT_TRUE(gone.ok()) << gone.error().full();
  EXPECT_FALSE(gone->has_value());
  auto again = store->remove("quorril-test", "remote_api_key");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "nothing left to remove";
}

// Reads the registry directly, so the test does not rely on the backend's own view. A failure of
// any kind gives "(none)": an absent value, one of another type than REG_SZ, or one that does not
// fit into 2048 units.
std::wstring run_value(const wchar_t* name) {
  wchar_t data[2048] = {};
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name,
                   RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return L"(none)";
  }
  return data;
}

TEST(RunKeyAutostart, EnableWritesTheQuotedCommandLineAndDisableRemovesIt) {
  const std::filesystem::path exe = L"C:\\Program Files\\Quorril Тест\\quorril.exe";
  auto autostart = make_run_key_autostart("quorril-test", exe, {"--autostart"});
  // A value left by an earlier run would make the first is_enabled() check fail.
  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_FALSE(*autostart->is_enabled());

  ASSERT_TRUE(autostart->enable().ok());
  ASSERT_TRUE(autostart->enable().ok()) << "written anew";
  EXPECT_TRUE(*autostart->is_enabled());
  const std::wstring line = run_value(L"quorril-test");
  // The path holds spaces and is therefore quoted, while --autostart needs no quotes and stays
  // bare.
  EXPECT_EQ(line, L"\"C:\\Program Files\\Quorril Тест\\quorril.exe\" --autostart");
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(std::filesystem::path(argv[0]), exe);
  LocalFree(argv);

  ASSERT_TRUE(autostart->disable().ok());
  EXPECT_FALSE(*autostart->is_enabled());
  EXPECT_EQ(run_value(L"quorril-test"), L"(none)");
  EXPECT_TRUE(autostart->disable().ok()) << "nothing to remove is no error";
}

// Launches collected by a primary's handler.
struct Launches {
  // Guards got, which the handler fills while the test's thread may be waiting in wait_for.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ForwardedLaunch> got;

  // The returned handler keeps a pointer to this object, so a Launches must outlive the instance
  // it is given to. The test below declares it before the primary, which is therefore destroyed
  // first.
  SingleInstance::Handler handler() {
    return [this](ForwardedLaunch l) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(l));
      changed.notify_all();
    };
  }
  // The predicate is checked before any waiting, so launches that arrived before the call count
  // too. Returns false if fewer than n have come after 10 seconds.
  bool wait_for(size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// This test program started again as a second launch: it forwards its
// arguments to the instance named by QUORRIL_TEST_INSTANCE and exits 0 on
// success.
int run_second_launch(const std::string& name, const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // The filter keeps the child to the SecondLaunch tests; without it the child would run the whole
  // program and start children of its own. The two flags must stay at positions 1 and 2, because
  // ForwardsItsArguments drops exactly those.
  std::vector<std::string> line = {windows::to_utf8(self), "--gtest_filter=SecondLaunch.*",
                                   "--gtest_brief=1"};
  line.insert(line.end(), args.begin(), args.end());
  std::wstring command = windows::quote_command_line(line);
  // The child inherits this process's environment, as CreateProcessW gets no block of its own. The
  // variable is taken away again right after the start, by which time the child has its copy, so
  // that SecondLaunch is still skipped when this process runs it itself.
  SetEnvironmentVariableW(L"QUORRIL_TEST_INSTANCE", windows::to_wide(name).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the modifiable buffer of command.
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi);
  SetEnvironmentVariableW(L"QUORRIL_TEST_INSTANCE", nullptr);
  if (!started) return -1;
  // Stays 99 if the child has not ended within 30 seconds. Together with -1 for a failed start,
  // this keeps both cases apart from the 0 of success.
  DWORD code = 99;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

// Does its work only in a child started by run_second_launch; in an ordinary run the variable is
// unset and the test is skipped.
TEST(SecondLaunch, ForwardsItsArguments) {
  const wchar_t* name = _wgetenv(L"QUORRIL_TEST_INSTANCE");
  if (name == nullptr) GTEST_SKIP() << "run by NamedSingleInstance.ASecondProcessHandsOver";
  auto instance = make_named_single_instance(windows::to_utf8(name));
  auto acquired = instance->acquire([](ForwardedLaunch) {});
  ASSERT_TRUE(acquired.ok()) << acquired.error().full();
  ASSERT_FALSE(*acquired) << "the first process holds the instance";
  std::vector<std::string> args;
  int argc = 0;
  // GetCommandLineW still holds the gtest flags, whatever gtest took out of main's argv. So
  // {program, filter, brief, "--hidden", file} is forwarded as {program, "--hidden", file}.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; i < argc; ++i) {
    if (i != 1 && i != 2) args.push_back(windows::to_utf8(argv[i]));  // without gtest's flags
  }
  LocalFree(argv);
  // The working directory is a fixed text, not the child's real one, so the first process can
  // compare it literally and non-ASCII letters are covered.
  auto sent = instance->forward({args, "C:\\Users\\модель"});
  ASSERT_TRUE(sent.ok()) << sent.error().full();
}

TEST(NamedSingleInstance, ASecondProcessHandsOverItsArgumentsAndWorkingDirectory) {
  // The process id keeps test programs running at the same time from meeting in one instance.
  const std::string name = "quorril-test-" + std::to_string(GetCurrentProcessId());
  Launches launches;
  auto primary = make_named_single_instance(name);
  auto acquired = primary->acquire(launches.handler());
  ASSERT_TRUE(acquired.ok()) << acquired.error().full();
  ASSERT_TRUE(*acquired);

  ASSERT_EQ(run_second_launch(name, {"--hidden", "файл с пробелом.quorril"}), 0);
  ASSERT_EQ(run_second_launch(name, {"--quit"}), 0) << "the primary serves launch after launch";
  // An exit code of 0 says that the child's test did not fail; the wait shows that both launches
  // reached the handler. The children ran one after the other, so got[0] is the "--hidden" launch.
  ASSERT_TRUE(launches.wait_for(2));
  const auto& first = launches.got[0];
  ASSERT_EQ(first.args.size(), 3u);
  EXPECT_EQ(std::filesystem::path(windows::to_wide(first.args[0])).filename(),
            "windows_system_tests.exe");
  EXPECT_EQ(first.args[1], "--hidden");
  EXPECT_EQ(first.args[2], "файл с пробелом.quorril");
  EXPECT_EQ(first.cwd, "C:\\Users\\модель");
  EXPECT_EQ(launches.got[1].args.back(), "--quit");
}

TEST(NamedSingleInstance, TheInstanceIsFreeAgainOnceThePrimaryIsGone) {
  const std::string name = "quorril-test-free-" + std::to_string(GetCurrentProcessId());
  {
    // The block ends the primary's life before next tries the same name. While it lasts, second
    // gets an ok result holding false, as being second is no error. The handlers are empty because
    // nothing is forwarded here.
    auto primary = make_named_single_instance(name);
    ASSERT_TRUE(*primary->acquire({}));
    auto second = make_named_single_instance(name);
    EXPECT_FALSE(*second->acquire({}));
  }
  auto next = make_named_single_instance(name);
  auto acquired = next->acquire({});
  ASSERT_TRUE(acquired.ok()) << acquired.error().full();
  EXPECT_TRUE(*acquired);
}

TEST(NamedSingleInstance, ForwardWithoutAPrimaryFails) {
  auto lone =
      make_named_single_instance("quorril-test-none-" + std::to_string(GetCurrentProcessId()));
  auto r = lone->forward({{"q.exe"}, "C:\\"});
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches at the very start or not at all, so this checks a prefix and
  // leaves room for further detail after it.
  EXPECT_EQ(r.error().message().rfind("Failed to reach the running instance", 0), 0u)
      << r.error().full();
}

TEST(NamedSingleInstance, ThePipeIsPrivateToTheUser) {
  const std::string name = "quorril-test-acl-" + std::to_string(GetCurrentProcessId());
  auto primary = make_named_single_instance(name);
  ASSERT_TRUE(*primary->acquire({}));
  // The pipe's name ends in the user's SID, so two users with the same instance name get different
  // pipes.
  const std::wstring pipe =
      L"\\\\.\\pipe\\" + windows::to_wide(name + "-" + *windows::current_user_sid());
  // The test connects as a client would. GENERIC_READ includes the right to read the security
  // descriptor, which GetSecurityInfo needs.
  HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << windows::error_text(GetLastError());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // dacl points into the block returned as sd, so it is not freed itself, and sd must live until
  // the loop is done.
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL would mean full access for everyone, not an empty list.
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> grantees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    wchar_t* text = nullptr;
    // The SID lies inside the entry itself, beginning at SidStart, so that field's address is the
    // SID's. The text is allocated anew for each entry and freed in the same step.
    if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      grantees.push_back(windows::to_utf8(text));
      LocalFree(text);
    }
  }
  LocalFree(sd);
  CloseHandle(h);
  // Comparing the whole list also fails on an additional grantee or a second entry for the same
  // user.
  EXPECT_EQ(grantees, std::vector<std::string>{*windows::current_user_sid()});
}

TEST(TcpTablePeers, ALoopbackConnectionOfThisProcessBelongsToTheCurrentUser) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the system picks a free one; getsockname below reads it back into
  // addr for the client to connect to.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The connection completes against the listener's backlog before accept is called, so one thread
  // can play both sides.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SOCKET accepted = accept(listener, nullptr, nullptr);
  sockaddr_in local{};
  len = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);

  auto peers = make_tcp_table_peers();
  // Ipv4Endpoint takes address and port in host byte order, while the socket structures hold
  // network order.
  const Ipv4Endpoint from{ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
  const Ipv4Endpoint to{ntohl(addr.sin_addr.s_addr), ntohs(addr.sin_port)};
  // A neighbouring port stands for a connection that does not exist. The cast wraps port 65535 to
  // 0.
  EXPECT_EQ(peers->owner({from.address, static_cast<uint16_t>(from.port + 1)}, to), std::nullopt)
      << "no such connection";
  // Each end has its own entry, so swapping the endpoints asks for the accepted side. Both lookups
  // come before the sockets are closed, while the connection is still established, and the
  // clean-up comes before the skip and the checks.
  const auto owner = peers->owner(from, to), accepted_owner = peers->owner(to, from);
  closesocket(accepted);
  closesocket(client);
  closesocket(listener);
  WSACleanup();
  // Skips only if neither side has an owner; if just one is unknown, the comparison below fails.
  if (!owner && !accepted_owner) {
    // Wine lists every connection with owning process 0: the owner is then
    // unknown, and the connection is refused.
    GTEST_SKIP() << "this system names no owning process of a connection";
  }
  EXPECT_EQ(owner, std::optional<uint32_t>(peers->current_user()));
  EXPECT_EQ(accepted_owner, std::optional<uint32_t>(peers->current_user()))
      << "the accepted side is this process's too";
}

TEST(Win32NetworkInfo, FactsAgreeWithTheSystemBeneath) {
  auto net = make_win32_network_info();
  auto addresses = net->adapter_addresses();
  ASSERT_TRUE(addresses.ok()) << addresses.error().full();
  // Every IPv4 address Linux lists is listed (loopback included).
  auto linux_v4 = test::run_unix("ip -4 -o addr show | awk '{print $4}' | cut -d/ -f1");
  ASSERT_EQ(linux_v4.status, 0) << linux_v4.out;
  std::istringstream lines(linux_v4.out);
  for (std::string a; std::getline(lines, a);) {
    bool found = false;
    // The check goes one way: an address that Linux lists must be found, while additional ones in
    // the result are accepted.
    for (const auto& e : *addresses) found = found || (!e.ipv6 && e.address == a);
    EXPECT_TRUE(found) << a << " is missing";
  }
  for (const auto& e : *addresses) {
    EXPECT_FALSE(e.adapter.empty());
    // A link-local IPv6 address can carry its interface, as in "fe80::1%3"; the address must come
    // without that suffix.
    EXPECT_EQ(e.address.find('%'), std::string::npos) << "no scope: " << e.address;
  }

  auto route = net->default_route_ipv4();
  ASSERT_TRUE(route.ok()) << route.error().full();
  // Takes the device of the first default route and that device's first IPv4 address. With no
  // default route dev is empty, the test in brackets fails and the status is not 0, so "(none)" is
  // expected, which value_or gives for an empty optional.
  auto linux_route = test::run_unix(
      "dev=$(ip -4 route show default | awk '{print $5; exit}'); "
      "[ -n \"$dev\" ] && ip -4 -o addr show dev \"$dev\" | awk '{print $4; exit}' | cut -d/ -f1");
  EXPECT_EQ(route->value_or("(none)"),
            linux_route.status == 0 ? trimmed(linux_route.out) : "(none)");

  auto host = net->dns_host_name();
  ASSERT_TRUE(host.ok()) << host.error().full();
  // hostname -s cuts the name at the first dot, so the expected name is the short one without a
  // domain.
  EXPECT_EQ(*host, trimmed(test::run_unix("hostname -s").out));
}

}  // namespace
}  // namespace quorril::platform::win32
