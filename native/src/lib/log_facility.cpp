/*
 * Writes log records and captured stream lines to one size-limited file. install_log_facility
 * opens a LogFile and hooks it into the logger; write_record then formats each line and hands it
 * to the RotatingSink, which renames a full file and deletes the oldest renamed ones. The sink's
 * base class holds a mutex around writing and flushing, so rotation also runs under that lock.
 * Until open() has succeeded, writes and flushes do nothing.
 */
#include "lib/log_facility.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace morvid::lib {

namespace fs = std::filesystem;

namespace {

// A file sink that sets the full file aside under a time-stamped name before a write would take
// it over the limit, keeping only the newest set-aside files.
class RotatingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(LogFacilityOptions o) : o_(std::move(o)) {}
  ~RotatingSink() override {
    if (file_) std::fclose(file_);
  }

  bool open() {
    std::error_code ec;
    fs::create_directories(o_.dir, ec);
    // Append mode keeps the lines of an earlier run, which is why size_ starts from the file's
    // present length.
    file_ = std::fopen(current().c_str(), "abe");  // e: close-on-exec
    if (!file_) return false;
    size_ = static_cast<std::uint64_t>(fs::file_size(current(), ec));
    if (ec) size_ = 0;
    return true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!file_) return;
    // The extra byte is the newline.
    const std::size_t n = msg.payload.size() + 1;
    // With a limit of 8388608 and 8388600 bytes written, a 7-byte line still fits exactly and an
    // 8-byte line rotates first. An empty file is never rotated, so a line longer than the limit
    // is written whole.
    if (size_ > 0 && size_ + n > o_.max_file_size) rotate();
    // rotate() leaves file_ null when the new file can't be opened; this line and later ones are
    // then dropped.
    if (!file_) return;
    std::fwrite(msg.payload.data(), 1, msg.payload.size(), file_);
    std::fputc('\n', file_);
    size_ += n;
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  fs::path current() const { return o_.dir / (o_.product + ".log"); }

  void rotate() {
    std::fclose(file_);
    file_ = nullptr;
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    fs::path aside = o_.dir / (o_.product + "_" + stamp + ".log");
    // A second rotation within the same second would meet the same name, so -1, -2 and so on are
    // tried until one is free.
    for (int i = 1; fs::exists(aside); ++i) {
      aside = o_.dir / (o_.product + "_" + stamp + "-" + std::to_string(i) + ".log");
    }
    std::error_code ec;
    fs::rename(current(), aside, ec);
    prune();
    file_ = std::fopen(current().c_str(), "abe");  // e: close-on-exec
    size_ = 0;
  }

  // Set-aside names sort by their time stamps; the oldest go first.
  void prune() {
    std::vector<fs::directory_entry> aside;
    const std::string prefix = o_.product + "_";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(o_.dir, ec)) {
      const std::string name = e.path().filename().string();
      // The underscore in the prefix keeps the current file out of the list, so it is not deleted
      // here.
      if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".log") aside.push_back(e);
    }
    if (aside.size() <= o_.kept_files) return;
    // Sorted by last write time, oldest first; the name decides only between equal times.
    std::sort(aside.begin(), aside.end(), [](const auto& a, const auto& b) {
      std::error_code e1, e2;
      auto ta = a.last_write_time(e1), tb = b.last_write_time(e2);
      if (ta != tb) return ta < tb;
      return a.path().filename() < b.path().filename();
    });
    // With five files and three kept, indexes 0 and 1 are removed.
    for (std::size_t i = 0; i + o_.kept_files < aside.size(); ++i) fs::remove(aside[i].path(), ec);
  }

  LogFacilityOptions o_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace

LogFile::LogFile(LogFacilityOptions options) : options_(std::move(options)) {}
LogFile::~LogFile() { flush(); }

Status LogFile::open() {
  auto sink = std::make_shared<RotatingSink>(options_);
  if (!sink->open()) return make_error("cannot open log file in " + options_.dir.string());
  sink->set_pattern("%v");
  // Set only after a successful open. The shared_ptr<void> still destroys the object as a
  // RotatingSink, and the casts back are valid because this is the one type stored in it.
  sink_ = sink;
  return {};
}

void LogFile::write_record(log::Level level, std::string_view target, std::string_view message) {
  auto* sink = static_cast<RotatingSink*>(sink_.get());
  if (!sink) return;
  const std::string line = log::format_line(std::chrono::system_clock::now(), level, target, message);
  // The message only views line, which must stay alive until log() returns. The level here is a
  // fixed filler; the real one is already in the text.
  spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                               spdlog::string_view_t(line.data(), line.size()));
  sink->log(msg);
  sink->flush();  // a crash must not lose the last lines
}

void LogFile::flush() {
  if (auto* sink = static_cast<RotatingSink*>(sink_.get())) sink->flush();
}

log::Level stream_line_level(bool is_stderr, std::string_view line) {
  if (is_stderr) return log::Level::Error;
  std::string lower(line);
  // Taking unsigned char matters, since tolower is undefined for negative values such as non-ASCII
  // bytes in a signed char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Word stems match several forms: "Connection Refused" contains "refus" and becomes WARN.
  for (std::string_view word : {"fail", "refus", "error", "denied", "cannot"}) {
    if (lower.find(word) != std::string::npos) return log::Level::Warn;
  }
  return log::Level::Info;
}

Result<std::shared_ptr<LogFile>> install_log_facility(const LogFacilityOptions& options) {
  auto file = std::make_shared<LogFile>(options);
  // On failure the logger's existing sinks are left untouched.
  if (auto s = file->open(); !s) return std::move(s).take_error();
  // Both callbacks hold a shared_ptr, so the file stays open while they are installed, even if the
  // caller drops the result.
  log::set_sink([file](log::Level level, std::string_view target, std::string_view message) {
    file->write_record(level, target, message);
  });
  log::set_stream_sink([file](bool is_stderr, std::string_view line) {
    std::FILE* stream = is_stderr ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    file->write_record(stream_line_level(is_stderr, line), is_stderr ? kStderrTarget : kStdoutTarget, line);
  });
  return file;
}

}  // namespace morvid::lib
