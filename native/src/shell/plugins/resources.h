// Resources that outlive one call (open files, line readers), named by a number the web UI
// holds ("rid") and closed by "plugin:resources|close". The table is bounded so that a page
// that forgets to close cannot exhaust the process's descriptors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "common/result.h"

namespace morvid::shell::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  static constexpr std::size_t kMaxOpen = 256;

  Result<std::uint32_t> add(std::shared_ptr<Resource> resource);
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  bool close(std::uint32_t rid);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

}  // namespace morvid::shell::plugins
