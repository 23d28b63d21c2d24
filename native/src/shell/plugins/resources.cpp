#include "shell/plugins/resources.h"

namespace morvid::shell::plugins {

Result<std::uint32_t> ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  if (items_.size() >= kMaxOpen) return make_error("too many open files: close some first");
  const std::uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<Resource> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    gone = std::move(it->second);
    items_.erase(it);
  }
  return true;  // the resource is released here, outside the lock, once its last user is done
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace morvid::shell::plugins
