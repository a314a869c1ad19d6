#include "platform/process_environment.h"

#include <cstdlib>

namespace quorril::platform {

// The C runtime's copy of the environment, which getenv() reads (the libraries
// this serves read it so), kept in step with the process's own block by
// _putenv_s.
bool set_environment_default(const char* name, const char* value) {
  size_t size = 0;
  if (getenv_s(&size, nullptr, 0, name) == 0 && size > 0) return true;
  return _putenv_s(name, value) == 0;
}

}  // namespace quorril::platform
