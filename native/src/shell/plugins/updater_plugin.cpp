/*
 * Carries a program update from the manifest to the switched link. check stores an offer under a
 * rid, download stages and verifies its payload, and install verifies it again and puts it in
 * place, so the calls must come in that order with the same rid. The mutex guards the offer table
 * only: each step copies its offer, marks it busy and works without the lock, so slow transfers do
 * not block other calls. The registered operations run all of this on the blocking pool, and
 * progress goes out as events.
 */
#include "shell/plugins/updater_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "common/http/download.h"
#include "common/log.h"
#include "shell/app_handle.h"
#include "shell/plugins/autostart_plugin.h"
#include "shell/plugins/durable_file.h"
#include "shell/plugins/install_layout.h"
#include "shell/plugins/minisign.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kStagingFolder = "staging";
constexpr std::string_view kLogTarget = "morvid_updater";
// Progress is reported in steps of at least 262144 bytes, so small chunks do not each cause an
// event.
constexpr std::uint64_t kProgressEvery = 256u * 1024;

void log_line(log::Level level, std::string_view action, const json& detail) {
  // An ordered object keeps context and action in front of the details in the written line.
  nlohmann::ordered_json line = {{"context", "updater"}, {"action", action}};
  for (auto it = detail.begin(); it != detail.end(); ++it) line[it.key()] = it.value();
  log::write(level, kLogTarget, "[Morvid] " + line.dump());
}

// Relies on the shape of the name temp_beside builds: it drops the first two characters and keeps
// up to eight of the rest. A change there changes the staging, partial and link names made here.
std::string random_suffix() { return temp_beside("x").filename().string().substr(2, 8); }

// Old versions beyond the one in use and the one before it are removed after a switch.
void prune_versions(const fs::path& versions, const std::string& keep_new, const std::optional<std::string>& keep_old) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const std::string name = entry.path().filename().string();
    // Everything else in the folder goes, including ".partial" folders left by an install that was
    // cut short.
    if (name == keep_new || (keep_old && name == *keep_old)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

Result<json> Updater::check() {
  if (settings_.endpoints.empty()) return make_error("no update endpoint is configured");
  http::DownloadOptions options;
  // A manifest is small text, so the download is capped at 1 MiB.
  options.max_bytes = 1u << 20;
  options.user_agent = settings_.user_agent;
  std::string failures;
  // Endpoints are tried in order, and the first readable manifest settles the check. Failures are
  // only collected, and reach the caller if no endpoint gives a readable one.
  for (const std::string& endpoint : settings_.endpoints) {
    auto text = http::download_text(endpoint, options);
    if (!text) {
      failures += (failures.empty() ? "" : "; ") + text.error();
      continue;
    }
    // A manifest that cannot be read is that endpoint's failure; the next one may serve.
    auto manifest = parse_update_manifest(*text, settings_.platform);
    if (!manifest) {
      failures += (failures.empty() ? "" : "; ") + manifest.error();
      continue;
    }
    // Null means up to date. Later endpoints are not asked, even if one of them might hold a newer
    // version.
    if (!is_newer_version(manifest->version, settings_.running)) return json(nullptr);
    std::lock_guard lock(mutex_);
    // The number comes from the updater's own counter, not from ResourceTable, and checking twice
    // gives the same version two rids.
    const std::uint32_t rid = next_rid_++;
    offers_[rid] = Offer{*manifest, std::nullopt, false};
    return json{{"rid", rid},
                {"available", true},
                {"currentVersion", settings_.running.text},
                {"version", manifest->version.text},
                {"date", manifest->pub_date.empty() ? json(nullptr) : json(manifest->pub_date)},
                {"body", manifest->notes.empty() ? json(nullptr) : json(manifest->notes)}};
  }
  return make_error("the update check failed: " + failures);
}

// Checks the payload's signature first and then the version named in the signature's trusted
// comment. It reads only the settings and the caller's copy of the offer, so it needs no lock.
Status Updater::verify(const Offer& offer, const fs::path& file) const {
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return make_error("no valid update key is configured");
  auto signature = parse_minisign_signature(offer.manifest.signature);
  if (!signature) return std::move(signature).take_error();
  if (auto s = verify_minisign_file(*key, *signature, file, kMaxPayloadBytes); !s) return s;
  // A payload signed for another version is refused like a bad signature: an older release,
  // correctly signed, offered under a newer version number would otherwise roll the program back.
  const std::optional<std::string> signed_version = trusted_comment_version(signature->trusted_comment);
  config::Version named;
  // A trusted comment that names no version is refused as well. The numbers are compared, not the
  // texts.
  if (!signed_version || !config::parse_version(*signed_version, named) ||
      std::tie(named.major, named.minor, named.patch) !=
          std::tie(offer.manifest.version.major, offer.manifest.version.minor, offer.manifest.version.patch)) {
    log_line(log::Level::Warn, "version-mismatch",
             {{"offered", offer.manifest.version.text}, {"signed", signed_version ? json(*signed_version) : json(nullptr)}});
    return make_error(std::string(kBadSignature));
  }
  return {};
}

Status Updater::download(std::uint32_t rid, const std::function<void(std::string_view, json)>& emit) {
  Offer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return make_error("no update with rid " + std::to_string(rid));
    if (it->second.busy) return make_error("this update is already being downloaded or installed");
    // Tested and set under one lock, so of two simultaneous calls for a rid only one goes on. Each
    // return from here on must call release, or the offer stays busy.
    it->second.busy = true;
    offer = it->second;
  }
  auto release = [&](std::optional<fs::path> staged) {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return;
    it->second.busy = false;
    // A failed attempt passes nullopt, which leaves the path of an earlier successful download in
    // place.
    if (staged) it->second.staged = std::move(staged);
  };
  // A key that cannot verify anything fails before a byte is fetched.
  if (!parse_minisign_public_key(settings_.pubkey)) {
    release(std::nullopt);
    return make_error("no valid update key is configured");
  }

  const fs::path staging = settings_.install_root / kStagingFolder;
  std::error_code ec;
  fs::create_directories(staging, ec);
  const fs::path file = staging / (offer.manifest.version.text + "-" + random_suffix() + ".download");
  // The result of create_directories is not looked at, because a missing folder makes this open
  // fail. O_EXCL refuses an existing name instead of writing into another download's file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    release(std::nullopt);
    return make_error("failed to stage the update: " + os_error(errno));
  }
  std::uint64_t pending = 0;
  http::DownloadOptions options;
  options.max_bytes = kMaxPayloadBytes;
  options.user_agent = settings_.user_agent;
  http::DownloadHandlers handlers;
  handlers.started = [&](std::optional<std::uint64_t> length) {
    // The server may not state a length, and the page then gets null.
    emit("Started", json{{"contentLength", length ? json(*length) : json(nullptr)}});
  };
  handlers.chunk = [&](std::span<const std::uint8_t> chunk) -> Status {
    if (auto s = write_all(fd, chunk); !s) return s;
    pending += chunk.size();
    // With chunks of 100 KiB the sum reaches 300 KiB at the third, which sends one event for
    // 307200 bytes and starts again at zero.
    if (pending >= kProgressEvery) {
      emit("Progress", json{{"chunkLength", pending}});
      pending = 0;
    }
    return {};
  };
  log_line(log::Level::Info, "download-start", {{"version", offer.manifest.version.text}});
  Status s = http::download(offer.manifest.url, options, handlers);
  // Reports the remainder below the threshold, so the chunk lengths add up to the whole payload.
  if (s && pending > 0) emit("Progress", json{{"chunkLength", pending}});
  // Each step from here runs only while s is good, so the first error is the one reported.
  if (s && ::fsync(fd) != 0) s = make_error("failed to stage the update: " + os_error(errno));
  ::close(fd);
  // Sent before verification, so it means that the bytes have arrived, not that the update was
  // accepted. The result of the call tells that.
  if (s) emit("Finished", json::object());
  if (s) s = verify(offer, file);
  // Transfer, sync and verification failures all end here, and the refused file is deleted before
  // the offer can be claimed again.
  if (!s) {
    ::unlink(file.c_str());
    log_line(log::Level::Warn, "download-refused", {{"version", offer.manifest.version.text}, {"error", s.error()}});
    release(std::nullopt);
    return s;
  }
  log_line(log::Level::Info, "download-verified", {{"version", offer.manifest.version.text}});
  // The path enters the offer only after verification, and install refuses an offer without one.
  release(file);
  return {};
}

Status Updater::install(std::uint32_t rid) {
  Offer offer;
  {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return make_error("no update with rid " + std::to_string(rid));
    if (!it->second.staged) return make_error("the update has not been downloaded");
    if (it->second.busy) return make_error("this update is already being downloaded or installed");
    // The same flag that download uses, so no new download can replace the staged path during the
    // install.
    it->second.busy = true;
    offer = it->second;
  }
  // The staged file sat on the disk since its download: it is checked again before it is used.
  Status s = verify(offer, *offer.staged);
  if (s) s = install_file(offer.manifest.version.text, *offer.staged);
  {
    std::lock_guard lock(mutex_);
    if (auto it = offers_.find(rid); it != offers_.end()) {
      it->second.busy = false;
      // After a failure the offer has no staged file, so another attempt must download again.
      if (!s) it->second.staged.reset();
    }
  }
  std::error_code ignored;
  // install_file works from a copy, so the staged file is removed on success and on failure alike.
  fs::remove(*offer.staged, ignored);
  if (!s) {
    log_line(log::Level::Warn, "install-refused", {{"version", offer.manifest.version.text}, {"error", s.error()}});
    return s;
  }
  log_line(log::Level::Info, "installed", {{"version", offer.manifest.version.text}});
  return {};
}

// Builds the version's folder, moves it to its final name and then switches the link, so a failure
// before the switch leaves the previous version in use. The login entry is rewritten last and its
// result is dropped, since the update has taken effect by then.
Status Updater::install_file(const std::string& version, const fs::path& staged) {
  const fs::path& root = settings_.install_root;
  const fs::path versions = root / kVersionsFolder;
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec) return make_error("failed to install the update: " + os_error(ec.value()));
  // Read before the switch; afterwards the link would name the new version and pruning could not
  // spare the old one.
  const std::optional<std::string> previous = installed_version(root);

  // The new version's folder is made complete under a temporary name, then renamed into place.
  const fs::path partial = versions / (version + "." + random_suffix() + ".partial");
  // mkdir fails on an existing name, so the folder is known to be new and empty.
  if (::mkdir(partial.c_str(), 0755) != 0) return make_error("failed to install the update: " + os_error(errno));
  const fs::path program = partial / settings_.program_name;
  Status s = copy_file_durably(staged, program);
  // The staged file was created with mode 0600 and cannot be executed; the installed program needs
  // 0755.
  if (s && ::chmod(program.c_str(), 0755) != 0) s = make_error("failed to install the update: " + os_error(errno));
  if (s) s = sync_folder(partial);
  const fs::path final_folder = versions / version;
  // rename cannot replace a folder that has content, so a leftover of this version is cleared
  // first. The folder in use is not removed: when previous equals version, the rename meets it and
  // reports the error.
  if (s && previous != version) fs::remove_all(final_folder, ec);
  if (s && ::rename(partial.c_str(), final_folder.c_str()) != 0) {
    s = make_error("failed to install the update: " + os_error(errno));
  }
  if (!s) {
    fs::remove_all(partial, ec);
    return s;
  }
  // The renamed folder has to be on the disk before a link points to it, or a crash could leave
  // the link without a target.
  if (auto synced = sync_folder(versions); !synced) return synced;

  // The switch: a new link beside "current", renamed over it.
  const fs::path link = root / (std::string(kCurrentLink) + "." + random_suffix() + ".new");
  // The target is written without the root, so it is resolved from the folder that holds the link.
  if (::symlink((fs::path(kVersionsFolder) / version).c_str(), link.c_str()) != 0) {
    return make_error("failed to switch to the update: " + os_error(errno));
  }
  // rename replaces the old link in one step, so there is no moment without a current version.
  if (::rename(link.c_str(), (root / kCurrentLink).c_str()) != 0) {
    // unlink may overwrite errno, so the cause is saved first.
    const int code = errno;
    ::unlink(link.c_str());
    return make_error("failed to switch to the update: " + os_error(code));
  }
  if (auto synced = sync_folder(root); !synced) return synced;
  // Runs only once the switch is synced, so nothing is deleted while the old link could still come
  // back after a crash.
  prune_versions(versions, version, previous);

  // A login entry keeps starting the version in use.
  if (auto entry = autostart_entry_path(); entry && fs::exists(*entry)) {
    (void)write_file_durably(*entry, autostart_entry((root / kCurrentLink / settings_.program_name).string(),
                                                     config::Identity{}.description));
  }
  return {};
}

UpdaterSettings updater_settings_for(const config::AppContext& context) {
  UpdaterSettings s;
  s.endpoints = context.updater.endpoints;
  s.pubkey = context.updater.pubkey;
  s.running = context.version;
  // Without an install root the member keeps its default.
  if (auto root = install_root()) s.install_root = *root;
  auto self = running_executable();
  // The new version gets the file name of the running program, so paths through the "current" link
  // stay valid after the switch.
  s.program_name = self ? self->filename().string() : context.identity.package_name;
  s.user_agent = context.identity.product_name + "/" + context.identity.version;
  return s;
}

void add_updater_operations(PluginRegistry& registry, std::shared_ptr<Updater> updater) {
  registry.add_operation("updater", "check", [updater](AppHandle& app, const json&, PluginReply reply) {
    run_blocking(app, std::move(reply), [updater] { return updater->check(); });
  });
  // The emit callback is used only while updater->download runs, so capturing app by reference
  // holds for that time. The rid in each event lets the page tell several downloads apart.
  auto download = [updater](AppHandle& app, std::uint32_t rid) -> Status {
    return updater->download(rid, [&app, rid](std::string_view event, json data) {
      (void)app.emit(kUpdaterEvent, json{{"rid", rid}, {"event", event}, {"data", std::move(data)}});
    });
  };
  // Wraps a step that needs a rid: the rid is read before anything is posted, so a bad one is
  // answered at once, and a step that succeeds answers null.
  auto with_rid = [](const char* op, std::function<Status(AppHandle&, std::uint32_t)> body) {
    return [op, body = std::move(body)](AppHandle& app, const json& args, PluginReply reply) {
      auto rid = PluginArgs(PluginCommand{"updater", op}, args).rid();
      if (!rid) return reply(std::move(rid).take_error());
      run_blocking(app, std::move(reply), [&app, body, rid = *rid]() -> Result<json> {
        if (auto s = body(app, rid); !s) return std::move(s).take_error();
        return json(nullptr);
      });
    };
  };
  registry.add_operation("updater", "download", with_rid("download", download));
  registry.add_operation("updater", "install", with_rid("install", [updater](AppHandle&, std::uint32_t rid) {
                           return updater->install(rid);
                         }));
  registry.add_operation("updater", "download_and_install",
                         with_rid("download_and_install", [updater, download](AppHandle& app, std::uint32_t rid) {
                           // A failed download ends the call here. The offer is released between
                           // the two steps and claimed again by install, which also repeats the
                           // verification.
                           if (auto s = download(app, rid); !s) return s;
                           return updater->install(rid);
                         }));
}

}  // namespace morvid::shell::plugins
