// The managed-state registry: one instance of each state object for the life
// of the process, shared by reference (std::shared_ptr). Platform services are
// registered here too, by their interface type, so callers never know which
// backend (Linux or in-memory) serves them. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace quorril {

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `value` as the instance of T. Returns false, keeping the first,
  // when a T is registered already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return entries_
        .emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
  }

  // Registers `value`, replacing any earlier T (tests swap backends with it).
  template <typename T>
  void replace(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    entries_[std::type_index(typeid(T))] = std::static_pointer_cast<void>(std::move(value));
  }

  // The registered T, registering a default-constructed one first when there
  // is none (the state objects of an area, made on first use).
  template <typename T>
  std::shared_ptr<T> obtain() {
    std::lock_guard lock(mu_);
    auto& slot = entries_[std::type_index(typeid(T))];
    if (!slot) slot = std::static_pointer_cast<void>(std::make_shared<T>());
    return std::static_pointer_cast<T>(slot);
  }

  // The registered T, or null when none is registered. The lock is held only
  // for the lookup.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace quorril
