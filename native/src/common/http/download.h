// HTTP and HTTPS GET for downloads (the updater's manifest and payload): the body is handed on in
// chunks as it arrives, so a large file never sits in memory; redirects are followed; HTTPS
// checks the server's certificate against the system's authorities and its host name. Blocking:
// runs its own event loop on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvid::http {

struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds idle_timeout{30'000};  // no byte for this long fails the download
  std::uint64_t max_bytes = 64u << 20;
  int max_redirects = 5;
  std::string user_agent = "Morvid";
};

struct DownloadHandlers {
  // Once the reply's head has arrived, with its announced length when it has one.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each piece of the body; an error stops the download with that error.
  std::function<Status(std::span<const std::uint8_t> chunk)> chunk;
};

// A reply other than 200 fails with "HTTP <status> from <url>"; transport failures with their text.
Status download(std::string_view url, const DownloadOptions& options, const DownloadHandlers& handlers);

// The whole body as text (for small documents such as a manifest).
Result<std::string> download_text(std::string_view url, const DownloadOptions& options);

}  // namespace morvid::http
