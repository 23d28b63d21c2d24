// The update manifest ("<endpoint>/latest/updater.json"): {"version", "notes", "pub_date",
// "platforms": {"linux-x86_64": {"url", "signature"}}}, where signature is the base64 of the
// payload's minisign signature file. Only a version newer than the running one is an offer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/app_config.h"

namespace morvid::shell::plugins {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

struct UpdateManifest {
  config::Version version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The entry of platform; the version may carry a leading "v". Errors name what is wrong.
Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform);
bool is_newer_version(const config::Version& candidate, const config::Version& running);

}  // namespace morvid::shell::plugins
