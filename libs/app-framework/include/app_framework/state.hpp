// Managed application state: at most one value per type, registered once and readable from any thread.
//
// Values live behind shared pointers, so a reference handed out by `state<T>()` stays valid until `take<T>()`
// removes the value at exit. Values that are shared between threads must be thread-safe themselves (handles on
// shared state, atomics, their own mutexes).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace app_framework {

// The readable name of a type, for messages.
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;

  // Registers `value`; the first value of a type wins. Returns whether this one was taken.
  template <typename T>
  bool manage(T value) {
    auto holder = std::make_shared<T>(std::move(value));
    std::unique_lock lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(holder)).second;
  }

  // The registered value. Missing state is a programming error: aborts with
  // "state() called before manage() for {type}".
  template <typename T>
  T& state() const {
    if (T* found = try_state<T>()) return *found;
    missing(typeid(T));
  }

  // The registered value, or null.
  template <typename T>
  T* try_state() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Removes the value (at exit) and hands it over; null when none was registered.
  template <typename T>
  std::shared_ptr<T> take() {
    std::unique_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    auto value = std::static_pointer_cast<T>(std::move(it->second));
    values_.erase(it);
    return value;
  }

 private:
  [[noreturn]] static void missing(const std::type_info& type);

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace app_framework
