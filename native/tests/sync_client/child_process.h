// A child process with line-based pipes on its standard input and output (and, optionally, its
// standard error), for the independent peers of the sync client tests: the Python stand-in hub
// and morvid-node hosts. Only the child this object started is ever signalled.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace morvid::sync_client_test {

inline std::string test_file(const std::string& name) {
  const char* root = std::getenv("MORVID_SOURCE_DIR");
  std::string dir = root ? std::string(root) + "/native/tests/sync_client" : "native/tests/sync_client";
  return dir + "/" + name;
}

class ChildProcess {
 public:
  // argv[0] is the program path; env entries ("NAME=value") are added to the inherited environment.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {}, bool capture_stderr = false) {
    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe(in) != 0 || ::pipe(out) != 0 || (capture_stderr && ::pipe(err) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (capture_stderr) ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        if (fd > 2) ::close(fd);
      }
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (capture_stderr) {
      ::close(err[1]);
      stderr_ = err[0];
      stderr_reader_ = std::thread([this] { drain_stderr(); });
    }
  }

  ~ChildProcess() {
    close_stdin();
    if (!wait_exit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    if (stderr_reader_.joinable()) stderr_reader_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write_line(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(stdin_, data.data() + done, data.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next line of standard output, or none when the time runs out or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
        std::string line = out_buffer_.substr(0, nl);
        out_buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Standard error so far (when captured).
  std::string stderr_text() {
    std::lock_guard lock(err_mutex_);
    return err_text_;
  }

  // Waits until standard error holds needle (it is read by a thread of its own, so a line the
  // child wrote just before its answer may come in after it); false when the time runs out.
  bool wait_stderr(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(err_mutex_);
    return err_cv_.wait_for(lock, limit, [&] { return err_text_.find(needle) != std::string::npos || err_closed_; }) &&
           err_text_.find(needle) != std::string::npos;
  }

  // All of standard error once the child has closed it (after its end), waiting up to limit: a
  // report written as the child ends may still be in the pipe when the end is seen.
  std::string stderr_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(err_mutex_);
    err_cv_.wait_for(lock, limit, [&] { return err_closed_; });
    return err_text_;
  }

  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      stdin_ = -1;
    }
  }

  pid_t pid() const { return pid_; }

  // The exit code once the child has exited normally; none while it runs or after a signal.
  std::optional<int> exit_code() const {
    if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  bool wait_exit(std::chrono::milliseconds limit) {
    if (exited_) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  void drain_stderr() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(stderr_, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(err_mutex_);
        err_text_.append(buf, static_cast<std::size_t>(n));
      }
      err_cv_.notify_all();
    }
    {
      std::lock_guard lock(err_mutex_);
      err_closed_ = true;
    }
    err_cv_.notify_all();
    ::close(stderr_);
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_buffer_;
  std::thread stderr_reader_;
  std::mutex err_mutex_;
  std::condition_variable err_cv_;
  bool err_closed_ = false;
  std::string err_text_;
};

// One of this folder's Python peers built on peer_server.py: an HTTP server on 127.0.0.1 whose
// port it prints first, with JSON control lines on its standard input.
class PeerServer {
 public:
  explicit PeerServer(const std::string& script, std::vector<std::string> args = {})
      : child_(argv(script, std::move(args))) {
    auto line = child_.read_line();
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error(script + " did not start");
    port_ = std::stoi(line->substr(5));
  }
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  nlohmann::json control(const nlohmann::json& message) {
    child_.write_line(message.dump());
    auto line = child_.read_line();
    if (!line) throw std::runtime_error("peer did not answer");
    return nlohmann::json::parse(*line);
  }
  // The requests the peer saw since the last time it was asked.
  nlohmann::json requests() { return control({{"op", "requests"}})["requests"]; }

 private:
  static std::vector<std::string> argv(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> out = {"/usr/bin/python3", test_file(script)};
    for (auto& a : args) out.push_back(std::move(a));
    return out;
  }
  ChildProcess child_;
  int port_ = 0;
};

// The first value of a header in a peer's record of a request ("<absent>" when missing).
inline std::string recorded_header(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

}  // namespace morvid::sync_client_test
