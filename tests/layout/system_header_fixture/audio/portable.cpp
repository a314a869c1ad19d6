// Standard headers and the platform interfaces are fine.
#include <csignal>
#include <filesystem>
#include "platform/process.h"
