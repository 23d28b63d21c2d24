// The self-updater: check fetches the manifest and offers a newer version for this platform;
// download streams the payload into a staging folder with "Started", "Progress" and "Finished"
// events (the event "updater-download", payload {rid, event, data}) and verifies its minisign
// signature against the configured key, whose trusted comment must name the offered version (a
// rollback to an older signed payload is refused as a bad signature); install verifies it again,
// puts it into
// "app/versions/<version>/" and switches "app/current" to it with one rename
// (install_layout.h). Nothing is installed from a payload whose signature does not verify.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/app_config.h"
#include "shell/plugins/plugin_registry.h"
#include "shell/plugins/update_manifest.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::shell::plugins {

inline constexpr const char* kUpdaterEvent = "updater-download";
inline constexpr std::uint64_t kMaxPayloadBytes = 512u << 20;

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order
  std::string pubkey;                  // minisign public key (base64 of the key file)
  config::Version running;
  std::string platform = kUpdatePlatform;
  std::filesystem::path install_root;  // "<application data>/app"
  std::string program_name;            // the file name the payload is installed under
  std::string user_agent = "Morvid";
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // The offer {rid, available, currentVersion, version, date, body}, or null when none is newer.
  // The endpoints are tried in order until one answers a manifest that can be read.
  Result<nlohmann::json> check();
  // emit(event, data) reports progress; called on the downloading thread.
  Status download(std::uint32_t rid, const std::function<void(std::string_view, nlohmann::json)>& emit);
  Status install(std::uint32_t rid);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Offer {
    UpdateManifest manifest;
    std::optional<std::filesystem::path> staged;  // downloaded and verified
    bool busy = false;
  };
  Status verify(const Offer& offer, const std::filesystem::path& file) const;
  Status install_file(const std::string& version, const std::filesystem::path& staged);

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Offer> offers_;
};

// The settings of a build: its compiled endpoint and key and the running version.
UpdaterSettings updater_settings_for(const config::AppContext& context);

void add_updater_operations(PluginRegistry& registry, std::shared_ptr<Updater> updater);

}  // namespace morvid::shell::plugins
