// The native log file: "Morvid.log" in the application's logs folder, info level (the mDNS
// library's target at warn), set aside above 8,388,608 bytes as "Morvid_<date-time>.log" with
// the three newest kept. Nothing goes to a console or to the web view. The lines written straight
// to standard output and standard error (the hub's listeners and server, the LAN-address
// fall-back) go to their stream and into the file too, so that the diagnostic export has them:
// standard error at ERROR, a standard output line that tells of a failure at WARN.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/log.h"
#include "common/result.h"

namespace morvid::lib {

inline constexpr std::uint64_t kLogMaxFileSize = 8'388'608;
inline constexpr std::size_t kLogKeptFiles = 3;

struct LogFacilityOptions {
  std::filesystem::path dir;
  std::string product = "Morvid";
  std::uint64_t max_file_size = kLogMaxFileSize;
  std::size_t kept_files = kLogKeptFiles;
};

class LogFile;

inline constexpr std::string_view kStdoutTarget = "morvid_lib::stdout";
inline constexpr std::string_view kStderrTarget = "morvid_lib::stderr";

// The level a line written straight to a stream is filed at: ERROR for standard error; for
// standard output WARN when it tells of a failure or refusal, else INFO.
log::Level stream_line_level(bool is_stderr, std::string_view line);

// Opens (creating the folder) and installs the file as the destination of morvid::log and of the
// stream lines.
Result<std::shared_ptr<LogFile>> install_log_facility(const LogFacilityOptions& options);

class LogFile {
 public:
  explicit LogFile(LogFacilityOptions options);
  ~LogFile();
  Status open();
  void write_record(log::Level level, std::string_view target, std::string_view message);
  void flush();

 private:
  LogFacilityOptions options_;
  std::shared_ptr<void> sink_;  // spdlog sink, kept out of this header
};

}  // namespace morvid::lib
