/*
 * Writes, renames and copies files so that the change has reached the disk when the call reports
 * success. Writing and copying share one path: fill a temporary file beside the target, flush it,
 * close it, rename it over the target, then flush the folder. That order matters, because a rename
 * that reached the disk before the data could leave an empty or partial target. On an error before
 * the rename takes effect the temporary file is removed and the target keeps its old content.
 */
#include "shell/plugins/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "commands/os_error.h"
#include "common/hex.h"
#include "common/random.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;

namespace {

Status failed(std::string_view what, const fs::path& path, int code) {
  return make_error(std::string(what) + " " + path.string() + ": " + os_error(code));
}

Status sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return failed("failed to open", path, errno);
  const int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int code = errno;
  ::close(fd);
  if (rc != 0) return failed("failed to flush", path, code);
  return {};
}

}  // namespace

std::string os_error(int code) { return commands::os_error_text(code); }

Status write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return make_error("write failed: " + os_error(errno));
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return make_error("write failed: short write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status sync_folder(const fs::path& folder) { return sync_path(folder, O_RDONLY | O_DIRECTORY); }

// The same folder means the same file system, which rename needs to replace the target in one
// step. Four random bytes give eight hex digits, as in "notes.txt.0a1b2c3d.tmp".
fs::path temp_beside(const fs::path& target) {
  std::array<std::uint8_t, 4> bytes{};
  random_fill(bytes);
  return target.parent_path() / (target.filename().string() + "." + hex_encode(bytes) + ".tmp");
}

Status write_file_durably(const fs::path& target, std::span<const std::uint8_t> data, unsigned mode) {
  const fs::path temp = temp_beside(target);
  // O_EXCL makes the open fail if the name is taken, so another writer's temporary file is never
  // reused. The process umask still applies to mode.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed("failed to create", temp, errno);
  Status s = write_all(fd, data);
  if (s && ::fsync(fd) != 0) s = failed("failed to flush", temp, errno);
  // The descriptor is closed even after a failure, but a close error is recorded only if nothing
  // failed earlier, so the first cause is reported.
  if (::close(fd) != 0 && s) s = failed("failed to close", temp, errno);
  if (s && ::rename(temp.c_str(), target.c_str()) != 0) s = failed("failed to rename onto", target, errno);
  if (!s) {
    ::unlink(temp.c_str());
    return s;
  }
  // If this flush fails, the caller gets an error although the target already holds the new
  // content.
  return sync_folder(target.parent_path());
}

Status rename_durably(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failed("failed to rename", from, errno);
  // lstat does not follow links, so a link or a folder is renamed without flushing what it leads
  // to.
  if (S_ISREG(st.st_mode)) {
    if (auto s = sync_path(from, O_RDONLY); !s) return s;
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return failed("failed to rename onto", to, errno);
  if (auto s = sync_folder(to.parent_path()); !s) return s;
  // A move between folders changes two of them. The new name is flushed first, so a crash in
  // between is less likely to lose both names.
  if (from.parent_path() != to.parent_path()) return sync_folder(from.parent_path());
  return {};
}

Status copy_file_durably(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failed("failed to open", from, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno;
    ::close(in);
    return code != 0 ? failed("failed to read", from, code) : make_error("not a file: " + from.string());
  }
  const fs::path temp = temp_beside(to);
  // The copy takes over the source's permission bits, less those the umask removes.
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return failed("failed to create", temp, code);
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  Status s;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      s = failed("failed to read", from, errno);
      break;
    }
    if (n == 0) break;
    // An empty source skips this step and still yields an empty target, since the flush and rename
    // below run all the same.
    s = write_all(out, {buffer.data(), static_cast<std::size_t>(n)});
    if (!s) break;
  }
  ::close(in);
  if (s && ::fsync(out) != 0) s = failed("failed to flush", temp, errno);
  if (::close(out) != 0 && s) s = failed("failed to close", temp, errno);
  if (s && ::rename(temp.c_str(), to.c_str()) != 0) s = failed("failed to rename onto", to, errno);
  if (!s) {
    ::unlink(temp.c_str());
    return s;
  }
  return sync_folder(to.parent_path());
}

}  // namespace morvid::shell::plugins
