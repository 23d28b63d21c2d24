/*
 * Reads an update manifest into the fields the updater needs and compares versions. It checks form
 * only: that the version parses and that the entry has a url and a signature, while the signature
 * itself is verified after the download.
 */
#include "shell/plugins/update_manifest.h"

#include <nlohmann/json.hpp>

#include <tuple>

namespace morvid::shell::plugins {

using nlohmann::json;

namespace {

// Missing and mistyped members both come back empty, so the required ones are caught by the empty
// checks below.
std::string text_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object.
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return make_error("the update manifest is not a JSON object");
  UpdateManifest out;
  std::string version = text_member(doc, "version");
  if (version.starts_with("v")) version.erase(0, 1);
  if (!config::parse_version(version, out.version)) {
    return make_error("the update manifest's version is not major.minor.patch: " + text_member(doc, "version"));
  }
  out.notes = text_member(doc, "notes");
  out.pub_date = text_member(doc, "pub_date");
  const json* entry = nullptr;
  // Once "platforms" is an object, it alone decides: a url at the top level is not used for a
  // platform it lacks.
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && platforms->is_object()) {
    if (auto it = platforms->find(std::string(platform)); it != platforms->end() && it->is_object()) entry = &*it;
  } else if (doc.contains("url")) {
    entry = &doc;
  }
  if (entry == nullptr) return make_error("the update manifest has no entry for " + std::string(platform));
  out.url = text_member(*entry, "url");
  out.signature = text_member(*entry, "signature");
  if (out.url.empty()) return make_error("the update manifest's entry has no url");
  if (out.signature.empty()) return make_error("the update manifest's entry has no signature");
  return out;
}

bool is_newer_version(const config::Version& candidate, const config::Version& running) {
  // Compares number by number, so 1.10.0 is newer than 1.9.3, and an equal version is not newer.
  return std::tie(candidate.major, candidate.minor, candidate.patch) >
         std::tie(running.major, running.minor, running.patch);
}

}  // namespace morvid::shell::plugins
