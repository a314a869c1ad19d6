/*
 * Exercises the Linux services against the real system: Unix sockets, signals, child processes and
 * files in temporary directories. The single-instance tests pair a primary, which acquires the
 * channel and receives launches through a callback, with later instances that forward their
 * arguments to it. Where a test needs another user or a fatal signal, it forks and reads the
 * result from the child's exit status. The main-thread and run_measured tests cover how a caller
 * waits for work done elsewhere, including what happens when that work cannot run or takes too
 * long.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "platform/cpu_time.h"
#include "platform/linux/proc_net_peers.h"
#include "platform/linux/signal_termination.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/xdg_autostart.h"
#include "platform/main_thread.h"
#include "platform/memory/fake_main_thread.h"

namespace quorril::platform {
namespace {

TEST(UnixSingleInstance, LaterLaunchesHandTheirArgumentsToThePrimary) {
  fs::TempDir dir;
  auto runtime = dir.path() / "run";
  std::promise<ForwardedLaunch> got;
  linux_backend::UnixSingleInstance primary(runtime);
  auto first = primary.acquire([&](ForwardedLaunch l) { got.set_value(std::move(l)); });
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  // Access for the owner alone keeps other users from reaching the socket inside the directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  linux_backend::UnixSingleInstance later(runtime);
  // Finding a primary already there is not an error: acquire succeeds with the value false, and
  // the caller is then expected to forward its launch.
  auto second = later.acquire([](ForwardedLaunch) { ADD_FAILURE() << "not the primary"; });
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  // The space in the directory and the two-byte UTF-8 character must arrive unchanged.
  ASSERT_TRUE(later.forward({{"quorril", "--paste-last", "caf\xc3\xa9"}, "/work dir"}).ok());
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto launch = f.get();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"quorril", "--paste-last", "caf\xc3\xa9"}));
  EXPECT_EQ(launch.cwd, "/work dir");
}

TEST(UnixSingleInstance, LockIsFreedWhenThePrimaryEnds) {
  fs::TempDir dir;
  {
    // The block ends the primary while its directory stays, so the next instance finds whatever
    // was left behind and must still become the primary.
    linux_backend::UnixSingleInstance primary(dir.path() / "run");
    ASSERT_TRUE(primary.acquire([](ForwardedLaunch) {}).value());
  }
  linux_backend::UnixSingleInstance next(dir.path() / "run");
  EXPECT_TRUE(next.acquire([](ForwardedLaunch) {}).value());
  // With no primary to receive it, forwarding reports an error.
  linux_backend::UnixSingleInstance orphan(dir.path() / "none");
  EXPECT_FALSE(orphan.forward({{"q"}, "/"}).ok());
}

// A client trickling its message cannot hold the primary: later launches
// still get through within the hand-off's limit.
TEST(UnixSingleInstance, ATricklingClientDoesNotStallLaterLaunches) {
  fs::TempDir dir;
  auto runtime = dir.path() / "run";
  std::atomic<int> handled{0};
  linux_backend::UnixSingleInstance primary(runtime);
  ASSERT_TRUE(primary.acquire([&](ForwardedLaunch) { ++handled; }).value());
  std::atomic<bool> stop{false};
  // Sends one byte every 150 ms for up to 40 rounds, about 6 seconds. That is longer than the 4.5
  // seconds allowed below, so a primary that waited for this client to finish would fail the test.
  std::thread trickler([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (runtime / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (int i = 0; i < 40 && !stop; ++i) {
      // MSG_NOSIGNAL makes a connection closed by the primary show up as a failed send; without it
      // SIGPIPE would end the whole test process.
      if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ::close(fd);
  });
  // Gives the slow client time to connect first, so that the later launch really has to get past
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  linux_backend::UnixSingleInstance later(runtime);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(later.forward({{"quorril", "--toggle"}, "/"}).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  stop = true;
  trickler.join();
  // The unfinished message must not be counted as a launch.
  EXPECT_EQ(handled.load(), 1);
}

TEST(UnixSingleInstance, WithoutARuntimeDirectoryTheChannelLivesInTheUsersOwnFolders) {
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* saved_cache = std::getenv("XDG_CACHE_HOME");
  // Copied because the pointers from getenv may no longer be valid once the environment is changed
  // below.
  std::string runtime_copy = saved_runtime ? saved_runtime : "";
  std::string cache_copy = saved_cache ? saved_cache : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_CACHE_HOME", "/home/someone/.cache", 1);
  EXPECT_EQ(linux_backend::UnixSingleInstance::default_dir(),
            std::filesystem::path("/home/someone/.cache/com.tandrel.quorril/run"));
  ::unsetenv("XDG_CACHE_HOME");
  auto dir = linux_backend::UnixSingleInstance::default_dir();
  // rfind with position 0 tests for a prefix, so the result must not begin with /tmp, a directory
  // shared by all users.
  EXPECT_NE(dir.string().rfind("/tmp", 0), 0u) << dir;
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime_copy.c_str(), 1);
  if (saved_cache) ::setenv("XDG_CACHE_HOME", cache_copy.c_str(), 1);
}

TEST(UnixSingleInstance, RefusesPeersOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::TempDir dir;
  auto runtime = dir.path() / "run";
  std::atomic<int> handled{0};
  log::Capture logs;
  linux_backend::UnixSingleInstance primary(runtime);
  ASSERT_TRUE(primary.acquire([&](ForwardedLaunch) { ++handled; }).value());
  // Open the way the private directory normally closes, to reach the check.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(runtime.c_str(), 0755);
  ::chmod((runtime / "instance.sock").c_str(), 0777);
  // The child reports through its exit code: 2 when it could not change its identity, 1 when the
  // launch was refused and 0 when it was accepted. It leaves with _exit so that it does not run
  // the cleanup of objects copied from the parent.
  pid_t child = ::fork();
  if (child == 0) {
    // The group has to change first, because after setuid the process no longer has the right to
    // do it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    linux_backend::UnixSingleInstance other(runtime);
    auto r = other.forward({{"quorril", "--quit"}, "/"});
    ::_exit(r.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);  // no acknowledgement
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(
      logs.contains(log::Level::Warn, "Refused a launch request from another user (uid 65534)"));
}

TEST(ProcNetPeers, TheOwnerIsTheClientSidesLine) {
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:12C0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:12C0 0100007F:A2F4 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "2 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:A2F4 0100007F:12C0 01 00000000:00000000 00:00000000 00000000 65534        0 "
      "3 1 0 20 4 30 10 -1\n";
  platform::Ipv4Endpoint server{0x7F000001, 4800}, client{0x7F000001, 0xA2F4};
  EXPECT_EQ(linux_backend::find_tcp_owner(table, client, server).value_or(0), 65534u);
  // A port that no line has as its local end gives an empty result rather than some other user.
  EXPECT_FALSE(linux_backend::find_tcp_owner(table, {0x7F000001, 1}, server));
  EXPECT_FALSE(linux_backend::find_tcp_owner("", client, server));
  linux_backend::ProcNetPeers peers;
  EXPECT_EQ(peers.current_user(), static_cast<uint32_t>(::geteuid()));
}

// In a child process: both signals reach the handler instead of ending the
// process, and once the service is gone SIGTERM ends it the default way
// again.
TEST(SignalTermination, TermAndIntReachTheHandlerUntilTheServiceEnds) {
  pid_t child = ::fork();
  if (child == 0) {
    std::atomic<int> seen{0};
    {
      linux_backend::SignalTermination t;
      if (!t.watch([&] { ++seen; }).ok()) ::_exit(3);
      ::kill(::getpid(), SIGTERM);
      ::kill(::getpid(), SIGINT);
      // Waits up to 5 seconds, 500 rounds of 10 ms, since the handler may run some time after kill
      // returns.
      for (int i = 0; i < 500 && seen < 2; ++i) ::usleep(10'000);
    }
    // The service was destroyed at the end of the block above, so the next SIGTERM should meet the
    // default action and end the child there.
    if (seen != 2) ::_exit(4);
    ::kill(::getpid(), SIGTERM);
    ::_exit(5);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An ordinary exit means that a step in the child failed: 3 for the watch, 4 for missing signals
  // and 5 for surviving the last SIGTERM.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(XdgAutostart, WritesAQuotedEntryAndRemovesIt) {
  fs::TempDir dir;
  auto entry = dir.path() / "autostart" / "quorril.desktop";
  linux_backend::XdgAutostart a(entry, "/opt/my apps/quorril$1", {"--autostart"}, "Quorril");
  EXPECT_FALSE(a.is_enabled().value());
  ASSERT_TRUE(a.enable().ok());
  EXPECT_TRUE(a.is_enabled().value());
  auto text = fs::read_file(entry);
  ASSERT_TRUE(text.ok());
  // The path is quoted because of its space, and inside the quotes the dollar sign needs a
  // backslash so that it is not read as a variable.
  EXPECT_NE(text->find("Exec=\"/opt/my apps/quorril\\$1\" \"--autostart\"\n"), std::string::npos)
      << *text;
  ASSERT_TRUE(a.disable().ok());
  EXPECT_FALSE(a.is_enabled().value());
  // Disabling again, with the entry already gone, still succeeds.
  EXPECT_TRUE(a.disable().ok());
}

TEST(MainThread, RunAndWaitIsInlineOnTheMainThreadAndQueuedElsewhere) {
  memory::FakeMainThread main;
  // The task itself asks which thread it is on, so the answer describes the place where it ran and
  // not the caller's.
  auto on_main = run_and_wait<bool>(main, [&]() -> Result<bool> { return main.is_main_thread(); });
  ASSERT_TRUE(on_main.ok());
  EXPECT_TRUE(*on_main);
  // From the main thread itself, waiting would deadlock: it runs inline.
  std::promise<bool> nested;
  ASSERT_TRUE(main.post([&] {
                    auto r = run_and_wait<int>(main, [] { return Result<int>(7); });
                    nested.set_value(r.ok() && *r == 7);
                  })
                  .ok());
  auto f = nested.get_future();
  // A deadlock in the nested call would show up here as a timeout instead of blocking the run for
  // good.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  main.close();
  // Once the main thread is closed the wait ends with an error, as the task will not be run.
  EXPECT_FALSE(run_and_wait<int>(main, [] { return Result<int>(1); }).ok());
}

// The cost of another program's run, as the whole-process benchmarks take it.
TEST(RunMeasured, ReturnsTheExitStatusAndSeesTheAddedEnvironment) {
  struct Case {
    const char* script;
    std::vector<std::string> env;
    int exit_code;
  } cases[] = {
      {"exit 0", {}, 0},
      {"exit 3", {}, 3},
      {"test \"$QUORRIL_PROBE\" = yes", {"QUORRIL_PROBE=yes"}, 0},
      {"test \"$QUORRIL_PROBE\" = yes", {"QUORRIL_PROBE=no"}, 1},
      {"read line; test -z \"$line\"", {}, 0},  // standard input is the null device
  };
  for (const auto& c : cases) {
    // A non-zero exit code is still a successful measurement; the error result is kept for runs
    // that did not end by themselves.
    auto run = run_measured({"/bin/sh", "-c", c.script}, c.env, std::chrono::seconds(10));
    ASSERT_TRUE(run.ok()) << c.script << ": " << run.error().full();
    EXPECT_EQ(run->exit_code, c.exit_code) << c.script;
  }
}

TEST(RunMeasured, CountsTheChildsCpuTimeNotTheWaitersSleep) {
  // The loop uses shell arithmetic and the shell's own test, so the processor time is spent in the
  // measured child.
  auto busy = run_measured({"/bin/sh", "-c", "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done"},
                           {}, std::chrono::seconds(60));
  ASSERT_TRUE(busy.ok()) << busy.error().full();
  EXPECT_GT(busy->cpu_seconds, 0.02);
  EXPECT_GT(busy->wall_seconds, 0.0);
  // Sleeping passes wall time without using the processor, which is what sets the two figures
  // apart.
  auto idle = run_measured({"/bin/sleep", "0.3"}, {}, std::chrono::seconds(10));
  ASSERT_TRUE(idle.ok()) << idle.error().full();
  EXPECT_GE(idle->wall_seconds, 0.3);
  EXPECT_LT(idle->cpu_seconds, 0.1);
}

// The four failing cases are an empty command line, a program that does not exist, a child ended
// by a signal and a child that outlasts its limit.
TEST(RunMeasured, FailsForAProgramThatCannotStartOverrunsItsLimitOrIsKilled) {
  EXPECT_FALSE(run_measured({}, {}, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(run_measured({"/nonexistent/program"}, {}, std::chrono::seconds(1)).ok());
  EXPECT_FALSE(run_measured({"/bin/sh", "-c", "kill -9 $$"}, {}, std::chrono::seconds(10)).ok());
  const auto start = std::chrono::steady_clock::now();
  auto slow = run_measured({"/bin/sleep", "30"}, {}, std::chrono::milliseconds(200));
  EXPECT_FALSE(slow.ok());
  // Far below the 30 seconds of the sleep, so the call must have returned because of its limit and
  // not because the child finished.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quorril::platform
