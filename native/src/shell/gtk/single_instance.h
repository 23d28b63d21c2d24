// Single instance: a lock file plus a UNIX socket in the user's runtime directory. The first
// launch holds the lock and listens; a later launch finds the lock taken, hands its command line
// to the first over the socket (which then shows its window) and ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace morvid::shell::gtk {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  enum class Role { First, Second };

  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // $XDG_RUNTIME_DIR, or /tmp/morvid-<uid> (made private to the user) where it is not set.
  static Result<std::filesystem::path> runtime_dir();

  // Takes the lock in dir. First: the socket now listens (listen_fd). Second: the running
  // instance has been handed this launch (or could not be reached in time); nothing is held.
  Result<Role> acquire(const std::filesystem::path& dir, const LaunchRequest& self);

  // The listening socket while this is the first instance, else -1.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting connection and reads the launch it hands over; none when nothing usable
  // arrived. Answers the sender so that it can end.
  std::optional<LaunchRequest> accept_launch();

  // Gives up the lock and the socket (before a restart, and at exit).
  void release();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace morvid::shell::gtk
