// Storage of an area's dependency record (what it needs of the areas above
// it, one struct of plain functions per area) in the application handle's
// registry. The application stores each record once at start-up, before
// the threads that read it start; readers take it by reference, and the
// registry keeps it alive until it is replaced, which happens only then.
// A record never stored reads as its defaults.
#pragma once

#include <memory>

#include "core/app.h"

namespace quorril {

template <typename Record>
void store_dependency_record(const AppHandle& app, const Record& record) {
  app.state().replace(std::make_shared<Record>(record));
}

template <typename Record>
const Record& stored_dependency_record(const AppHandle& app) {
  static const Record defaults;
  auto stored = app.state().get<Record>();
  return stored ? *stored : defaults;
}

}  // namespace quorril
