// For a step whose failure the caller goes on without (an onboarding flag
// after a dictation, a notice nobody waits for): the failure is logged, never
// dropped silently.
#pragma once

#include <string_view>

#include "core/log.h"
#include "core/result.h"

namespace quorril {

// Logs "<what>: <error>" as a warning under `target` when `result` failed.
// Returns whether it succeeded.
template <typename T>
bool warn_if_failed(const Result<T>& result, std::string_view target, std::string_view what) {
  if (result.ok()) return true;
  QLOG_WARN(target, "{}: {}", what, result.error().full());
  return false;
}

}  // namespace quorril
