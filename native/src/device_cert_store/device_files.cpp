#include "device_cert_store/device_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/json_utf8.h"
#include "common/random.h"
#include "common/white_space.h"
#include "device_auth/auth_log.h"

namespace morvid::device_cert_store {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " + std::to_string(code) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Creates the directory and its missing parents, each new one with mode 0700.
Status make_directories(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return make_error(os_error_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(os_error_text(ENOTDIR));
  return {};
}

// The directory that holds the device key is private to the user.
Status ensure_private_directory(const fs::path& dir) {
  Status made = make_directories(dir);
  if (!made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return make_error(os_error_text(errno));
  }
  return {};
}

Status write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Temporary sibling with mode 0600, written, flushed to disk, renamed over the target.
Status write_private_file(const fs::path& target, const SecretBytes& content) {
  fs::path temp = target;
  temp += ".tmp";
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return make_error(os_error_text(errno));
  const auto fail = [&](int code) {
    ::unlink(temp.c_str());
    return make_error(os_error_text(code));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);  // an older temporary may have had another mode
  if (Status w = write_all(fd.get(), content.view()); !w) {
    ::unlink(temp.c_str());
    return w;
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the directory.
  Fd dirfd(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

// Reads up to limit bytes (the whole file when it is shorter). errno of the failure, or 0.
int read_file(const fs::path& file, std::size_t limit, std::string& out) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  char buf[4096];
  // The key file is read without the string growing, so no copy of the seed is left behind.
  out.reserve(std::min(limit, sizeof buf));
  int result = 0;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  secure_wipe(buf, sizeof buf);
  return result;
}

void log_key_generated() {
  nlohmann::ordered_json line;
  line["context"] = "device_cert_store";
  line["action"] = "device_key_generated";
  device_auth::log_auth_info(kDeviceCertStoreLogTarget, line);
}

}  // namespace

std::string malformed_key_file_text(const fs::path& key_file) {
  return "device key file at " + key_file.string() + " is malformed (expected 32 bytes)";
}

Result<device_auth::SigningKey> load_or_create_device_key(const fs::path& dir) {
  const fs::path key_file = dir / kDeviceKeyFileName;
  // One byte more than a key is enough to tell a malformed file.
  std::string bytes;
  const int read_error = read_file(key_file, 33, bytes);
  SecretBytes seed(bytes);
  secure_wipe(bytes.data(), bytes.size());
  if (read_error == 0) {
    if (seed.size() != 32) return make_error(malformed_key_file_text(key_file));
    return device_auth::SigningKey::from_seed(crypto::ByteView(seed.data(), seed.size()));
  }
  if (read_error != ENOENT) return make_error(os_error_text(read_error));

  if (Status made = ensure_private_directory(dir); !made) return std::move(made).take_error();
  SecretBytes fresh(32);
  random_fill(std::span(fresh.data(), fresh.size()));
  if (Status written = write_private_file(key_file, fresh); !written) return std::move(written).take_error();
  log_key_generated();
  return device_auth::SigningKey::from_seed(crypto::ByteView(fresh.data(), fresh.size()));
}

std::optional<device_auth::DeviceCert> load_device_cert(const fs::path& dir) {
  std::string text;
  if (read_file(dir / kDeviceCertFileName, std::string::npos, text) != 0) return std::nullopt;
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return device_auth::decode_device_cert(trim_unicode_white_space(text));
}

Status write_device_cert(const fs::path& dir, std::string_view text) {
  if (Status made = make_directories(dir); !made) return made;
  const fs::path file = dir / kDeviceCertFileName;
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return make_error(os_error_text(errno));
  if (Status w = write_all(fd.get(), text); !w) return w;
  if (fd.close() != 0) return make_error(os_error_text(errno));
  return {};
}

}  // namespace morvid::device_cert_store
