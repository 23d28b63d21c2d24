/*
 * Feeds a file to SHA-256 piece by piece and returns the digest as hex, or an error for the first
 * open or read that fails.
 */
#include "commands/backup_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "commands/os_error.h"
#include "common/crypto.h"
#include "common/hex.h"

namespace morvid::commands {

namespace {
struct FileDescriptor {
  int fd;
  // Closes the file on every way out of sha256_file; the test skips a descriptor that open never
  // gave.
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};
}  // namespace

Result<std::string> sha256_file(const std::string& path) {
  // A NUL inside the text would silently name another file.
  if (path.find('\0') != std::string::npos) {
    return make_error("open failed: file name contained an unexpected NUL byte");
  }
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return make_error("open failed: " + os_error_text(errno));

  std::vector<std::uint8_t> buffer(kHashChunkSize, 0);
  crypto::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal is not a read failure
      return make_error("read failed: " + os_error_text(errno));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed, since the rest of the buffer may hold data from an
    // earlier, longer read.
    hash.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hash.finish();
  return hex_encode(digest);
}

}  // namespace morvid::commands
