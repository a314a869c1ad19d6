/*
 * Reads the CPU time of this process or thread, and runs a child program under a time limit while
 * measuring its wall-clock and CPU time. The child gets /dev/null as input and output, and the
 * call that reaps it also delivers its resource usage. A child that overruns the limit is killed
 * and then still reaped, so no zombie stays behind. An overrun or a death by signal is an error,
 * while a nonzero exit code is an ordinary result.
 */
#include "platform/cpu_time.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace quorril::platform {
namespace {

// A clock that cannot be read counts as 0 seconds. Otherwise 2 s and 500000000 ns give 2.5.
double seconds_of(clockid_t clock) {
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_of(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// A file descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

double process_cpu_seconds() { return seconds_of(CLOCK_PROCESS_CPUTIME_ID); }

double thread_cpu_seconds() { return seconds_of(CLOCK_THREAD_CPUTIME_ID); }

Result<ChildRunCost> run_measured(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds limit) {
  if (argv.empty()) return Error("No program to run");
  // This process's environment with `env` laid over it, by name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  // A later entry replaces an earlier one of the same name: `LANG=C` in `env` takes the place of
  // an inherited `LANG=de_DE`. An entry without `=` is keyed by its whole text.
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<char*> envp, args;
  for (auto& [name, entry] : vars) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  SpawnActions files;
  ::posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path, and it returns the error number
  // instead of setting errno.
  int rc = ::posix_spawn(&pid, args[0], &files.actions, nullptr, args.data(), envp.data());
  if (rc != 0) return Error(fmt::format("Failed to start {}: {}", argv[0], std::strerror(rc)));

  auto left = [&] {
    return limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start);
  };
  int status = 0;
  rusage usage{};
  pid_t waited = 0;
  bool timed_out = false;
  // Waiting on a process descriptor gives the time limit without a signal
  // handler; where the kernel has none, the wait polls every millisecond.
  Fd pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd >= 0) {
    pollfd p{pidfd.fd, POLLIN, 0};
    int ready;
    do {
      // The time left is worked out anew after an interrupted poll. It is kept at 0 or more
      // because a negative timeout makes poll wait without end: 700 ms into a limit of 500 gives
      // -200, passed as 0.
      ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left().count())));
    } while (ready < 0 && errno == EINTR);
    timed_out = ready == 0;
  } else {
    while ((waited = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && left().count() > 0)
      ::usleep(1000);
    timed_out = waited == 0;
    if (waited < 0 && errno == EINTR) waited = 0;
  }
  // The child has not been reaped yet, so pid still names it even if it has just ended by itself.
  if (timed_out) ::kill(pid, SIGKILL);
  while (waited == 0 || (waited < 0 && errno == EINTR)) waited = ::wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (waited != pid) return Error(fmt::format("Failed to wait for {}", argv[0]));
  if (timed_out)
    return Error(fmt::format("{} was still running after {} ms", argv[0], limit.count()));
  if (!WIFEXITED(status))
    return Error(fmt::format("{} ended by signal {}", argv[0], WTERMSIG(status)));
  ChildRunCost cost;
  cost.exit_code = WEXITSTATUS(status);
  cost.wall_seconds = std::chrono::duration<double>(end - start).count();
  // User plus system time; a child with several busy threads can use more of it than wall_seconds.
  cost.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  return cost;
}

}  // namespace quorril::platform
