// The running process as the operating system sees it: the user's folders
// for this application, its own executable, threads with a chosen stack or
// a name, and replacing the process with a new start of the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quorril::platform {

// The user's folders for the application `bundle_id`; each is empty when the
// system does not tell (no home folder). Nothing is created.
//   Linux:   data $XDG_DATA_HOME/<id> (else ~/.local/share/<id>),
//            logs $XDG_STATE_HOME/<id>/logs (else ~/.local/state/<id>/logs),
//            temp $XDG_RUNTIME_DIR/<id> (else $XDG_CACHE_HOME or ~/.cache, /<id>/tmp).
//   Windows: data the roaming application-data folder\<id>,
//            logs the local application-data folder\<id>\logs,
//            temp the user's temporary folder\<id>.
// Relative values of the variables are ignored, as if unset.
struct ApplicationFolders {
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path temp;
};
ApplicationFolders application_folders(std::string_view bundle_id);

// The absolute path of this process's executable; empty when unknown.
std::filesystem::path executable_path();

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. Fails, without running `work`, when the thread cannot be started.
Result<void> run_with_stack(size_t stack_bytes, std::function<void()> work);

// Names the calling thread for debuggers and process lists. Linux keeps the
// first 15 bytes. Failures are ignored.
void set_current_thread_name(std::string_view name);

// Replaces this process with a new start of `executable` given `args`
// (the program name first, as main() received them). Returns only on
// failure, with the system's text; nothing of this process runs after a
// success (on Windows the new process is started and this one ends at once).
Error restart_process(const std::filesystem::path& executable,
                      const std::vector<std::string>& args);

}  // namespace quorril::platform
