/*
 * Answers the web UI's path questions by working on the text of a path, with '/' as the only
 * separator. Registered operations reach their code through add, which wraps the raw arguments in
 * PluginArgs and replies before the handler returns. The single-path operations go through on_text
 * or read "path" themselves, while join and resolve read a whole list with path_list. Results
 * built from several pieces end in normalize_path, so that function decides their final form;
 * dirname, basename and extname only cut the text and fold no "..".
 */
#include "shell/plugins/path_plugin.h"

#include <filesystem>

#include "shell/app_handle.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

// Folding is lexical, so a symbolic link before ".." is not followed: "a/b/../" becomes "a/" and
// then "a". The size test in the loop keeps "/" from being stripped to nothing.
std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(std::string(path)).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// Empty parts are skipped, so they add no separator. A later part with a leading '/' does not
// restart the path: {"a", "/b"} gives "a//b", which normalizes to "a/b". A list with no text in it
// gives ".".
std::string join_paths(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

std::string dirname_of(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // no
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

namespace {

std::string basename_of(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : (p == "/" ? "" : p.substr(slash + 1));
}

// Takes the text after the last dot, without the dot: "archive.tar.gz" gives "gz". A name whose
// only dot comes first, such as ".profile", has no extension.
std::string extname_of(std::string_view path) {
  const std::string base = basename_of(path);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return base.substr(dot + 1);
}

// One element that is not a text refuses the whole list, so callers never see a partial one.
Result<std::vector<std::string>> path_list(const PluginArgs& args) {
  auto it = args.raw().find("paths");
  if (it == args.raw().end() || !it->is_array()) return args.invalid("paths must be a list of texts");
  std::vector<std::string> out;
  for (const json& p : *it) {
    if (!p.is_string()) return args.invalid("paths must be a list of texts");
    out.push_back(p.get<std::string>());
  }
  return out;
}

Result<fs::path> platform_folder(AppHandle& app, std::string_view name) {
  if (name == "Document") return app.document_dir();
  if (name == "AppData" || name == "AppLocalData") return app.app_data_dir();
  if (name == "AppLog") return app.app_log_dir();
  if (name == "Home") {
    const char* home = std::getenv("HOME");
    // An empty HOME fails this test too, since its first character is the terminator.
    if (home == nullptr || *home != '/') return make_error("unknown path");
    return fs::path(home);
  }
  return make_error("unknown folder: " + std::string(name));
}

using Body = std::function<Result<json>(AppHandle&, const PluginArgs&)>;

// op is kept as a bare pointer inside the registered handler, so it must outlive the registry; the
// string literals passed below do.
void add(PluginRegistry& registry, const char* op, Body body) {
  registry.add_operation("path", op, [op, body = std::move(body)](AppHandle& app, const json& args, PluginReply reply) {
    reply(body(app, PluginArgs(PluginCommand{"path", op}, args)));
  });
}

Result<json> on_text(const PluginArgs& args, std::string (*fn)(std::string_view)) {
  auto path = args.text("path");
  if (!path) return std::move(path).take_error();
  return json(fn(*path));
}

}  // namespace

void add_path_operations(PluginRegistry& registry) {
  add(registry, "join", [](AppHandle&, const PluginArgs& a) -> Result<json> {
    auto parts = path_list(a);
    if (!parts) return std::move(parts).take_error();
    return json(join_paths(*parts));
  });
  add(registry, "resolve", [](AppHandle&, const PluginArgs& a) -> Result<json> {
    auto parts = path_list(a);
    if (!parts) return std::move(parts).take_error();
    std::string resolved;
    for (const std::string& p : *parts) {
      // An absolute part discards what was gathered before it: {"/a", "/b", "c"} ends as "/b/c".
      if (!p.empty() && p.front() == '/') resolved = p;
      else if (!p.empty()) resolved += "/" + p;
    }
    if (resolved.empty() || resolved.front() != '/') {
      std::error_code ec;
      resolved = fs::current_path(ec).string() + "/" + resolved;
    }
    return json(normalize_path(resolved));
  });
  add(registry, "normalize", [](AppHandle&, const PluginArgs& a) { return on_text(a, normalize_path); });
  add(registry, "dirname", [](AppHandle&, const PluginArgs& a) { return on_text(a, dirname_of); });
  add(registry, "extname", [](AppHandle&, const PluginArgs& a) { return on_text(a, extname_of); });
  add(registry, "basename", [](AppHandle&, const PluginArgs& a) -> Result<json> {
    auto path = a.text("path");
    if (!path) return std::move(path).take_error();
    std::string base = basename_of(*path);
    if (auto ext = a.raw().find("ext"); ext != a.raw().end() && ext->is_string()) {
      const std::string suffix = ext->get<std::string>();
      // The strict size comparison keeps a name that is nothing but the suffix: ".txt" with ext
      // ".txt" stays ".txt", while "a.txt" becomes "a".
      if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix)) base.resize(base.size() - suffix.size());
    }
    return json(base);
  });
  add(registry, "is_absolute", [](AppHandle&, const PluginArgs& a) -> Result<json> {
    auto path = a.text("path");
    if (!path) return std::move(path).take_error();
    return json(!path->empty() && path->front() == '/');
  });
  add(registry, "resolve_directory", [](AppHandle& app, const PluginArgs& a) -> Result<json> {
    auto name = a.text("directory");
    if (!name) return std::move(name).take_error();
    auto folder = platform_folder(app, *name);
    if (!folder) return std::move(folder).take_error();
    std::string out = folder->string();
    // Without a non-empty text under "path" the folder is returned as the platform gave it, not
    // normalized.
    if (auto sub = a.raw().find("path"); sub != a.raw().end() && sub->is_string() && !sub->get<std::string>().empty()) {
      out = join_paths({out, sub->get<std::string>()});
    }
    return json(out);
  });
}

}  // namespace morvid::shell::plugins
