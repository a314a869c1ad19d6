/*
 * Keeps emitted events in memory, in order of arrival, and lets a caller copy, drain or count
 * them. Both ways of emitting end in emit_to(), so the failure switch and the recording sit in one
 * place, and one mutex guards both.
 */
#include "core/events.h"

#include <algorithm>

namespace quorril {

Result<void> RecordingEmitter::emit_all(std::string_view event, const nlohmann::json& payload) {
  return emit_to("", event, payload);
}

Result<void> RecordingEmitter::emit_to(std::string_view label, std::string_view event,
                                       const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  // A failing emit returns before the push, so it never shows up in events() or count().
  if (!failure_.empty()) return Error(failure_);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

std::vector<RecordingEmitter::Emitted> RecordingEmitter::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingEmitter::Emitted> RecordingEmitter::take() {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  // Swapping under the lock hands over the whole list without copying payloads, and no event can
  // slip in between reading and clearing. A failure message that was set stays in force.
  out.swap(events_);
  return out;
}

size_t RecordingEmitter::count(std::string_view event) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                           [&](const Emitted& e) { return e.event == event; }));
}

void RecordingEmitter::fail_with(std::string message) {
  std::lock_guard lock(mu_);
  failure_ = std::move(message);
}

}  // namespace quorril
