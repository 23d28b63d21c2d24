/*
 * Replaces a file by writing a temporary one in the same directory and renaming it, so a reader
 * finds either the old content or the new. The order is write, fsync, close, rename, and the first
 * step that fails ends the call with the system's error text.
 */
#include "commands/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "commands/os_error.h"

namespace morvid::commands {

namespace fs = std::filesystem;

fs::path temp_sibling(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

Status write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path temp = temp_sibling(target);
  // A write that failed takes its temporary file with it: nothing is left beside the target.
  const auto failed = [&](const std::string& what, int code) {
    (void)::unlink(temp.c_str());
    return make_error(what + " " + temp.string() + ": " + os_error_text(code));
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("failed to create", errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int code = errno;
      ::close(fd);
      return failed("failed to write", code);
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // The content must be on disk before the rename; otherwise a crash could leave the target's name
  // on incomplete data.
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    return failed("failed to flush", code);
  }
  if (::close(fd) != 0) return failed("failed to close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    (void)::unlink(temp.c_str());
    return make_error("failed to rename " + temp.string() + " to " + target.string() + ": " + os_error_text(code));
  }
  return {};
}

}  // namespace morvid::commands
