// Managed state by type: start-up registers each shared record once; commands and threads look
// them up by type. Registering a type twice is a programming error that names the type.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace morvid::shell {

std::string demangled_type_name(const std::type_info& info);

class StateRegistry {
 public:
  template <class T, class... Args>
  T& manage(Args&&... args) {
    std::lock_guard lock(mutex_);
    auto key = std::type_index(typeid(T));
    if (states_.count(key)) {
      throw std::logic_error("state for type '" + demangled_type_name(typeid(T)) +
                             "' is already being managed");
    }
    auto value = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *value;
    states_.emplace(key, std::move(value));
    return ref;
  }

  template <class T>
  T* try_get() {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  T& get() {
    if (T* p = try_get<T>()) return *p;
    throw std::logic_error("state not managed: " + demangled_type_name(typeid(T)));
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// "One lock around the record": how shared records are held.
template <class T>
struct Locked {
  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::mutex mutex;
  T value;
};

// "A shared handle to a lock around the record".
template <class T>
struct SharedLocked {
  SharedLocked() : handle(std::make_shared<Locked<T>>()) {}
  std::shared_ptr<Locked<T>> handle;
};

}  // namespace morvid::shell
