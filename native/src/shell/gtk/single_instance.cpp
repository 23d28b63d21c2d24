/*
 * Decides by an exclusive file lock which process is the first instance, and moves later launches
 * to it as one line of JSON over a UNIX socket. acquire() takes the lock before it touches the
 * socket file, so only the lock's holder replaces that file and listens. A process that finds the
 * lock taken connects, sends its arguments and working directory and waits briefly for a reply.
 * The holder calls accept_launch() to read one such line and answer it. Both descriptors and the
 * socket path stay in the object until release(), which acquire() and the destructor also run.
 */
#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/paths.h"

namespace morvid::shell::gtk {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// read_line compares this after each chunk that brought no newline, so its buffer can pass the
// limit by at most one 4096-byte read before the line is refused.
constexpr std::size_t kMaxLaunchMessage = 64 * 1024;
constexpr auto kConnectPatience = std::chrono::seconds(3);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);
constexpr int kIoTimeoutMs = 1000;

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

void set_io_timeout(int fd) {
  // Splits milliseconds into seconds and microseconds: 1000 gives 1 s and 0 µs, 1500 would give 1
  // s and 500000 µs.
  timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The comparison is >= because the terminating zero must fit too: with a 108-byte sun_path, 107
  // characters is the longest path accepted.
  if (p.size() >= sizeof addr.sun_path) return make_error("runtime directory path too long for a socket: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process by default.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the rest goes out in the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line, without its newline; none on error, timeout or an over-long line.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    // Bytes after the first newline are dropped, so a connection carries one message each way.
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    if (line.size() > kMaxLaunchMessage) return std::nullopt;
  }
}

// Hands this launch to the running instance and waits for its answer.
void hand_over(const sockaddr_un& addr, const LaunchRequest& self) {
  // Compact output escapes newlines inside strings, which leaves the appended one as the sole line
  // end. Arguments and paths may hold bytes that are not UTF-8; the replace handler substitutes
  // them where dump would otherwise throw.
  const std::string message = json{{"args", self.args}, {"cwd", self.cwd}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const auto give_up = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // Each attempt gets a new socket, because the state of one whose connect failed is
    // unspecified.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    set_io_timeout(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // The answer's text is not looked at; reading it just holds this process until the first
      // instance has replied, hung up or let the timeout pass.
      if (write_all(fd, message)) (void)read_line(fd);
      ::close(fd);
      return;
    }
    ::close(fd);
    // The first instance may hold the lock but not listen yet.
    if (std::chrono::steady_clock::now() >= give_up) return;
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

SingleInstance::~SingleInstance() { release(); }

Result<fs::path> SingleInstance::runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg == '/') return fs::path(xdg);
  const fs::path dir = fs::path("/tmp") / ("morvid-" + std::to_string(::getuid()));
  // An existing folder is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return make_error(errno_text("cannot create " + dir.string(), errno));
  // /tmp is shared: the folder must be ours alone and no link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return make_error(errno_text("cannot read " + dir.string(), errno));
  // lstat does not follow a link, so a link fails the directory test. Mode 0700 passes; 0755
  // leaves 055 after the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return make_error("unsafe runtime directory " + dir.string() + ": it must be a folder private to this user");
  }
  return dir;
}

Result<SingleInstance::Role> SingleInstance::acquire(const fs::path& dir, const LaunchRequest& self) {
  // Must come before socket_path_ is reassigned, since release() unlinks the path stored there.
  release();
  const std::string base = kAppIdentifier;
  const fs::path lock_path = dir / (base + ".lock");
  socket_path_ = dir / (base + ".sock");
  auto addr = socket_address(socket_path_);
  if (!addr) return std::move(addr).take_error();

  // The lock lasts as long as this open file, hence O_CLOEXEC: a started program that inherited
  // the descriptor would keep the lock held. release() leaves the file on disk, because after a
  // deletion two processes could lock different files of the same name.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return make_error(errno_text("cannot open " + lock_path.string(), errno));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    // EWOULDBLOCK alone means another process holds the lock; other errors are reported and not
    // taken for a second launch.
    if (err != EWOULDBLOCK) return make_error(errno_text("cannot lock " + lock_path.string(), err));
    hand_over(*addr, self);
    return Role::Second;
  }

  // We hold the lock, so a socket file left behind belongs to an instance that has ended.
  ::unlink(socket_path_.c_str());
  // Non-blocking, so that accept_launch() returns at once when no connection is waiting.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    const int err = errno;
    release();
    return make_error(errno_text("cannot create the instance socket", err));
  }
  // bind creates the socket file with the umask applied, so group and others get no access. The
  // mask belongs to the whole process and is put back right after.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
    const int err = bound != 0 ? bind_err : errno;
    release();
    return make_error(errno_text("cannot listen on " + socket_path_.string(), err));
  }
  return Role::First;
}

std::optional<LaunchRequest> SingleInstance::accept_launch() {
  if (listen_fd_ < 0) return std::nullopt;
  // The accepted socket does not inherit the listener's non-blocking mode on Linux, so its reads
  // wait, up to the timeout set next.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  set_io_timeout(fd);
  std::optional<LaunchRequest> launch;
  if (auto line = read_line(fd)) {
    // With exceptions off, malformed text yields a discarded value, which is no object; such a
    // sender gets no "ok", only the close.
    json msg = json::parse(*line, nullptr, false);
    if (msg.is_object()) {
      LaunchRequest r;
      if (auto a = msg.find("args"); a != msg.end() && a->is_array()) {
        for (const auto& v : *a) {
          if (v.is_string()) r.args.push_back(v.get<std::string>());
        }
      }
      if (auto c = msg.find("cwd"); c != msg.end() && c->is_string()) r.cwd = c->get<std::string>();
      launch = std::move(r);
      write_all(fd, "ok\n");
    }
  }
  ::close(fd);
  return launch;
}

// The socket file is removed while the lock is still held. In the reverse order a new first
// instance could bind its own socket in between and have it unlinked here. The -1 marks make a
// repeated call do nothing.
void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace morvid::shell::gtk
