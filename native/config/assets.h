// The web UI's files compiled into the program: path from the web root → one brotli stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvid::config {

struct AssetEntry {
  const char* path;
  std::size_t offset;
  std::size_t size;
  std::size_t uncompressed_size;
};

const std::vector<AssetEntry>& asset_entries();
const unsigned char* asset_blob();
// The policy sources of every script asset ("'sha256-…'").
const std::vector<std::string>& script_hashes();
// The hash of the pre-paint inline script of /index.html.
std::string index_inline_script_hash();

struct Asset {
  std::string path;  // the key that was served
  std::string bytes;
  std::string content_type;
  std::string csp;
};

// Looks the path up in the table; a path that is not a key serves "/index.html" (client routes).
// The query and fragment are ignored.
std::optional<Asset> serve_asset(std::string_view request_path);
std::string content_type_for(std::string_view path);
// The policy of the configuration with the script hashes for the page served.
std::string csp_for(std::string_view path);

}  // namespace morvid::config
