// Managed state by type: start-up registers each shared record once; commands and threads look
// them up by type. Registering a type twice is a programming error that names the type.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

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
    states_.emplace(key, value);
    order_.push_back(std::move(value));
    return ref;
  }

  // Releases every record, the last registered first. Lookups afterwards find nothing. The
  // records are destroyed outside the registry's lock, so that a record's destructor may still
  // look another one up (it finds none).
  void clear() {
    std::vector<std::shared_ptr<void>> released;
    {
      std::lock_guard lock(mutex_);
      states_.clear();
      released.swap(order_);
    }
    while (!released.empty()) released.pop_back();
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
  std::vector<std::shared_ptr<void>> order_;  // in registration order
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
