/*
 * Sets an environment variable only if it is unset; an existing value counts as success.
 */
#include "platform/process_environment.h"

#include <stdlib.h>

namespace quorril::platform {

bool set_environment_default(const char* name, const char* value) {
  return ::setenv(name, value, /*overwrite=*/0) == 0;
}

}  // namespace quorril::platform
