// The process's environment variables, for settings that libraries read
// from the environment only.
//
// Threads: call before other threads start that may read the environment
// (setting a variable is not safe while another thread reads one).
#pragma once

namespace quorril::platform {

// Sets `name` to `value` unless the variable is already set (the user's
// choice wins). Returns false when it cannot be set.
bool set_environment_default(const char* name, const char* value);

}  // namespace quorril::platform
