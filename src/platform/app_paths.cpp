// The user's locations of core/app.h, from the system's folders for the
// application (platform/process.h): the resources lie beside the executable.
// Built into the operating system's library on every platform.
#include "core/app.h"
#include "platform/process.h"

namespace quorril {

AppPaths AppPaths::for_current_user() {
  AppPaths paths;
  auto folders = platform::application_folders(kBundleIdentifier);
  paths.app_data_dir = folders.data;
  paths.log_dir = folders.logs;
  paths.temp_dir = folders.temp;
  paths.executable = platform::executable_path();
  if (!paths.executable.empty()) paths.resource_dir = paths.executable.parent_path();
  return paths;
}

}  // namespace quorril
