/*
 * Finds and deletes the marker files of a pending migration. A marker's version is carried by its
 * file name, and its content is never opened here. Reading sorts the directory's matching names
 * into valid and malformed, then reports the oldest valid version, else a malformed name, else
 * none. Reading and deleting share the rule in is_marker_version.
 */
#include "commands/pending_migration.h"

#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "commands/os_error.h"
#include "mdns/computer_name.h"

namespace morvid::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_digits(std::string_view s) {
  // Empty text is refused explicitly, since all_of is true for an empty range; this is what
  // rejects "1..2".
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Numeric order of two digit strings of any length (leading zeros do not count).
int compare_number(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    // The last character is kept, so "000" becomes "0" and not empty text.
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the larger, so "9" sorts before "10" and no
  // conversion can overflow. At equal length, text order is numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::vector<std::string_view> split_version(std::string_view v) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = v.find('.', start);
    // Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part.
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Both arguments must already have passed is_marker_version, because the loop reads three parts
// without checking that they exist.
bool older_version(const std::string& a, const std::string& b) {
  const auto pa = split_version(a), pb = split_version(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (int c = compare_number(pa[i], pb[i]); c != 0) return c < 0;
  }
  // Versions such as "0.3.1" and "0.03.1" are equal as numbers; text order settles the tie, so the
  // answer does not depend on the listing order.
  return a < b;
}

}  // namespace

bool is_marker_version(std::string_view text) {
  const auto parts = split_version(text);
  return parts.size() == 3 && std::all_of(parts.begin(), parts.end(), is_digits);
}

std::optional<std::string> parse_pending_migration_marker(std::string_view file_name) {
  if (file_name.size() < kPendingMigrationPrefix.size() || file_name.substr(0, kPendingMigrationPrefix.size()) != kPendingMigrationPrefix) {
    return std::nullopt;
  }
  const std::string_view rest = file_name.substr(kPendingMigrationPrefix.size());
  if (!is_marker_version(rest)) return std::nullopt;
  return std::string(rest);
}

Result<nlohmann::ordered_json> read_pending_migration_marker(const fs::path& dir) {
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  // A directory that does not exist holds no markers, which is an answer and not an error.
  if (ec || !fs::exists(st)) return nlohmann::ordered_json{{"status", "none"}};

  // The smart pointer closes the listing on every return below.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return make_error(os_error_text(errno));
  std::vector<std::string> valid, malformed;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = mdns::lossy_utf8(entry->d_name);
    if (name == "." || name == "..") continue;
    if (name.size() < kPendingMigrationPrefix.size() || name.rfind(kPendingMigrationPrefix, 0) != 0) continue;
    if (ends_with(name, ".tmp")) continue;  // an interrupted marker write, not a marker
    (parse_pending_migration_marker(name) ? valid : malformed).push_back(name);
  }
  if (!valid.empty()) {
    std::vector<std::string> versions;
    for (const auto& name : valid) versions.push_back(name.substr(kPendingMigrationPrefix.size()));
    // readdir promises no order, so the oldest is searched for. A valid marker takes precedence
    // over malformed ones, which then go unreported.
    const auto oldest = std::min_element(versions.begin(), versions.end(), older_version);
    return nlohmann::ordered_json{{"status", "valid"}, {"fromVersion", *oldest}};
  }
  if (!malformed.empty()) {
    return nlohmann::ordered_json{{"status", "malformed"}, {"file", *std::min_element(malformed.begin(), malformed.end())}};
  }
  return nlohmann::ordered_json{{"status", "none"}};
}

std::string invalid_from_version(std::string_view from_version) {
  return "invalid from_version: '" + std::string(from_version) + "' (must match \\d+\\.\\d+\\.\\d+)";
}

Status delete_pending_migration_marker(const fs::path& dir, std::string_view from_version) {
  // The check comes before the path is built: digits and dots alone cannot lead out of the
  // directory.
  if (!is_marker_version(from_version)) return make_error(invalid_from_version(from_version));
  const fs::path path = dir / (std::string(kPendingMigrationPrefix) + std::string(from_version));
  // A marker that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(os_error_text(errno));
  return {};
}

}  // namespace morvid::commands
