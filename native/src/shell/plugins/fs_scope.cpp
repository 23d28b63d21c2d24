/*
 * Decides whether a path given by the web UI may be used: the path is made canonical, then matched
 * against two lists. The granted list is expanded from the configured patterns at each check; the
 * picked list lives in memory and is mirrored to a JSON file. check and check_entry differ in how
 * they canonicalise, and both then ask contains. allow extends the picked list and saves it. The
 * mutex guards the picked list and its loaded flag, and the helpers ending in _locked expect the
 * caller to hold it.
 */
#include "shell/plugins/fs_scope.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "shell/plugins/durable_file.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string not_absolute_text(std::string_view path) {
  return "not allowed: the path \"" + std::string(path) + "\" is not absolute";
}

constexpr std::string_view kNulText = "not allowed: the path contains a NUL byte";

// With a null buffer realpath allocates the result itself, so it is copied and then freed here.
// error is set only on failure.
std::optional<fs::path> real_path(const std::string& path, int& error) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = errno;
    return std::nullopt;
  }
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// Strictly below: a folder is not under itself. The slash test keeps siblings apart: for folder
// "/a/b" and path "/a/bc" the first four characters match, but the next is 'c', so the answer is
// no. "/" already ends in its slash and needs its own case.
bool is_under(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  if (f == "/") return p.size() > 1;
  return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/';
}

bool reaches(const FsScope::Entry& entry, const fs::path& path) {
  switch (entry.reach) {
    case FsScope::Reach::Exact: return path == entry.path;
    // The parent of "/" is "/" again, so without is_under the root would count as its own child.
    case FsScope::Reach::Children: return is_under(path, entry.path) && path.parent_path() == entry.path;
    case FsScope::Reach::Descendants: return is_under(path, entry.path);
  }
  return false;
}

// These names are the file format that reach_from reads back. Renaming one makes entries saved
// earlier be skipped on loading.
const char* reach_name(FsScope::Reach reach) {
  switch (reach) {
    case FsScope::Reach::Exact: return "exact";
    case FsScope::Reach::Children: return "children";
    case FsScope::Reach::Descendants: return "descendants";
  }
  return "exact";
}

std::optional<FsScope::Reach> reach_from(std::string_view name) {
  if (name == "exact") return FsScope::Reach::Exact;
  if (name == "children") return FsScope::Reach::Children;
  if (name == "descendants") return FsScope::Reach::Descendants;
  return std::nullopt;
}

}  // namespace

// Example: for "/data/new/a.txt" where only "/data" exists, realpath fails twice, missing becomes
// {"a.txt", "new"}, and the names are joined in reverse onto the resolved "/data".
Result<fs::path> canonical_path(std::string_view path) {
  // c_str() ends at the first NUL, so realpath would resolve a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return make_error(std::string(kNulText));
  if (path.empty() || path.front() != '/') return make_error(not_absolute_text(path));
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();

  // Peel components off the end until what is left exists; those peeled off are new names.
  std::vector<std::string> missing;
  fs::path existing(text);
  for (;;) {
    int error = 0;
    if (auto resolved = real_path(existing.string(), error)) {
      fs::path out = *resolved;
      // Past a folder that does not exist, ".." has nothing real to refer to, so "/data/new/../x"
      // is refused while "new" is missing.
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (*it == "." || *it == ".." || it->empty()) return make_error(path_out_of_scope_text(path));
        out /= *it;
        // A name that lstat finds although realpath did not is a dangling link: it would lead
        // wherever its target points once created.
        struct stat st {};
        if (::lstat(out.c_str(), &st) == 0) return make_error(path_out_of_scope_text(path));
      }
      return out;
    }
    // Only a missing name may be peeled off. After another failure, such as no permission or a
    // loop of links, it is unknown where the path leads, so it is refused.
    if (error != ENOENT) return make_error(path_out_of_scope_text(path));
    if (existing == existing.root_path()) return make_error(path_out_of_scope_text(path));
    missing.push_back(existing.filename().string());
    existing = existing.parent_path();
  }
}

FsScope::FsScope(std::function<Roots()> roots) : roots_(std::move(roots)) {}

std::vector<FsScope::Entry> FsScope::granted_entries() const {
  const Roots roots = roots_();
  std::vector<Entry> out;
  for (const std::string& pattern : config::fs_scope_patterns()) {
    std::string_view rest = pattern;
    const std::optional<fs::path>* base = nullptr;
    if (rest.starts_with("$APPDATA")) {
      base = &roots.appdata;
      rest.remove_prefix(8);
    } else if (rest.starts_with("$DOCUMENT")) {
      base = &roots.document;
      rest.remove_prefix(9);
    }
    if (base == nullptr || !base->has_value()) continue;
    Reach reach = Reach::Exact;
    if (rest.ends_with("/**")) {
      reach = Reach::Descendants;
      rest.remove_suffix(3);
    } else if (rest.ends_with("/*")) {
      reach = Reach::Children;
      rest.remove_suffix(2);
    }
    // The paths compared with this entry have their links resolved, so the folder must have them
    // resolved too, or a root reached through a link would not match.
    auto folder = canonical_path((**base).string() + std::string(rest));
    if (folder) out.push_back(Entry{*folder, reach});
  }
  return out;
}

// Expects a canonical path, since the comparison is purely textual. The mutex is not recursive, so
// a caller must not hold it.
bool FsScope::contains(const fs::path& canonical) const {
  for (const Entry& e : granted_entries()) {
    if (reaches(e, canonical)) return true;
  }
  std::lock_guard lock(mutex_);
  load_persisted_locked();
  for (const Entry& e : picked_) {
    if (reaches(e, canonical)) return true;
  }
  return false;
}

Result<fs::path> FsScope::check(std::string_view path) const {
  auto canonical = canonical_path(path);
  if (!canonical) return canonical;
  if (contains(*canonical)) return canonical;
  return make_error(path_out_of_scope_text(path));
}

// Example: if "/data/link" points to "/etc", check answers for "/etc" while this answers for
// "/data/link". The last name is not resolved, so "." and ".." are refused outright.
Result<fs::path> FsScope::check_entry(std::string_view path) const {
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path given(text);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == ".." || given == given.root_path()) {
    return make_error(path_out_of_scope_text(path));
  }
  auto folder = canonical_path(given.parent_path().string());
  if (!folder) return folder;
  fs::path entry = *folder / name;
  if (contains(entry)) return entry;
  return make_error(path_out_of_scope_text(path));
}

Status FsScope::allow(const fs::path& picked, bool folder) {
  auto canonical = canonical_path(picked.string());
  if (!canonical) return std::move(canonical).take_error();
  std::lock_guard lock(mutex_);
  // The save below writes the whole list, so the earlier picks must be loaded first or they would
  // be overwritten by this one alone.
  load_persisted_locked();
  std::vector<Entry> add = {Entry{*canonical, Reach::Exact}};
  // Descendants leaves out the folder itself, which is why a folder gets two entries.
  if (folder) add.push_back(Entry{*canonical, Reach::Descendants});
  bool changed = false;
  for (const Entry& e : add) {
    bool known = false;
    for (const Entry& p : picked_) known = known || (p.path == e.path && p.reach == e.reach);
    if (!known) {
      picked_.push_back(e);
      changed = true;
    }
  }
  return changed ? save_persisted_locked() : Status{};
}

std::vector<FsScope::Entry> FsScope::picked() const {
  std::lock_guard lock(mutex_);
  load_persisted_locked();
  return picked_;
}

std::optional<fs::path> FsScope::persisted_file() const {
  const Roots roots = roots_();
  if (!roots.appdata) return std::nullopt;
  return *roots.appdata / kPersistedScopeFile;
}

// {"entries":[{"path":"/…","reach":"descendants"}, …]}; an unreadable file is an empty list.
void FsScope::load_persisted_locked() const {
  // Loading appends to picked_, so a second run would duplicate its entries.
  if (loaded_) return;
  loaded_ = true;
  // roots_ is called with the mutex held here, so it must not call back into this scope.
  auto file = persisted_file();
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so ends the load below.
  json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) return;
  for (const json& e : doc["entries"]) {
    // Each key is tested before it is read, because operator[] on a const json must not be given a
    // missing key. A bad entry is skipped without losing the others.
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string() || !e.contains("reach") ||
        !e["reach"].is_string()) {
      continue;
    }
    auto reach = reach_from(e["reach"].get<std::string>());
    const std::string path = e["path"].get<std::string>();
    if (!reach || path.empty() || path.front() != '/') continue;
    picked_.push_back(Entry{fs::path(path), *reach});
  }
}

Status FsScope::save_persisted_locked() const {
  auto file = persisted_file();
  if (!file) return make_error("the application data folder is unknown");
  json entries = json::array();
  for (const Entry& e : picked_) entries.push_back({{"path", e.path.string()}, {"reach", reach_name(e.reach)}});
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  return write_file_durably(*file, json{{"entries", entries}}.dump());
}

}  // namespace morvid::shell::plugins
