// The Unix half of platform/process.h.
#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace quorril::platform {
namespace stdfs = std::filesystem;

namespace {

// An absolute path from the environment; empty when unset or relative.
stdfs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  stdfs::path p(v);
  return p.is_absolute() ? p : stdfs::path();
}

// A relative value in the variable counts as unset, so the folder under HOME is used instead.
// Empty when HOME gives no absolute path either.
stdfs::path xdg_dir(const char* var, const char* fallback_under_home) {
  stdfs::path p = env_path(var);
  if (!p.empty()) return p;
  stdfs::path home = env_path("HOME");
  if (home.empty()) return {};
  return home / fallback_under_home;
}

}  // namespace

// Each folder is worked out separately and stays empty when no base for it is found; nothing is
// created on disk. With HOME=/home/u and no XDG variables, the data folder is
// /home/u/.local/share/ followed by the id.
ApplicationFolders application_folders(std::string_view bundle_id) {
  const std::string id(bundle_id);
  ApplicationFolders out;
  if (auto data = xdg_dir("XDG_DATA_HOME", ".local/share"); !data.empty()) out.data = data / id;
  if (auto state = xdg_dir("XDG_STATE_HOME", ".local/state"); !state.empty())
    out.logs = state / id / "logs";
  if (auto runtime = env_path("XDG_RUNTIME_DIR"); !runtime.empty()) {
    out.temp = runtime / id;
  } else if (auto cache = xdg_dir("XDG_CACHE_HOME", ".cache"); !cache.empty()) {
    out.temp = cache / id / "tmp";
  }
  return out;
}

stdfs::path executable_path() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : exe;
}

// Runs `work` on a new thread with the given stack size and blocks until it ends, so the caller
// sees it as a plain call.
Result<void> run_with_stack(size_t stack_bytes, std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // The thread gets a bare pointer to this object; the join below keeps it alive until the work is
  // done.
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          (*static_cast<std::function<void()>*>(p))();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  // Return before the join: without a created thread, `thread` holds no valid handle.
  if (rc != 0) return Error(fmt::format("{} (os error {})", std::strerror(rc), rc));
  pthread_join(thread, nullptr);
  return {};
}

void set_current_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and the terminating zero.
  std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

Error restart_process(const stdfs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv finds the end of the arguments by this null pointer. The strings stay owned by `args`.
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  // Reached only if execv failed, as success replaces the process. The code is saved before
  // formatting can change errno.
  int err = errno;
  return Error(fmt::format("{} (os error {})", std::strerror(err), err));
}

}  // namespace quorril::platform
