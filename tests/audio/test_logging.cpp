// Every record reaches log::Capture in these tests, debug and trace included.
#include "core/log.h"

namespace {
const bool kAllLevels = [] {
  quorril::log::set_max_level(quorril::log::Level::Trace);
  return true;
}();
}  // namespace
