// The file-system scope of the web UI: the granted folders ("$APPDATA/migration-backups",
// "$DOCUMENT/Morvid/backups", each with "/*" and "/**") and the paths the user picked in a dialog,
// which are kept across runs in ".persisted-scope" in the application data folder.
//
// Every path is made canonical before it is compared: it must be absolute and free of NUL bytes;
// the longest part of it that exists is resolved with realpath (so ".." and symbolic links are
// followed to where they really lead), and the rest may hold neither "." nor ".." nor a dangling
// link. The operations then work on the canonical path, never on the text they were given.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvid::shell::plugins {

inline constexpr const char* kPersistedScopeFile = ".persisted-scope";

// The canonical form of an absolute path (see above); the error is the refusal text.
Result<std::filesystem::path> canonical_path(std::string_view path);

class FsScope {
 public:
  enum class Reach {
    Exact,        // the path itself
    Children,     // its direct entries
    Descendants,  // everything below it
  };
  struct Entry {
    std::filesystem::path path;  // canonical
    Reach reach = Reach::Exact;
  };
  struct Roots {
    std::optional<std::filesystem::path> appdata;
    std::optional<std::filesystem::path> document;
  };

  // roots resolves "$APPDATA" and "$DOCUMENT" at each check (the folders may appear later).
  explicit FsScope(std::function<Roots()> roots);

  // The canonical path when it lies in the scope; otherwise the refusal text.
  Result<std::filesystem::path> check(std::string_view path) const;
  // The same for the entry a path names, with its folder made canonical and its last name kept:
  // a link there is the entry itself, not followed (removing a link must not remove its target).
  Result<std::filesystem::path> check_entry(std::string_view path) const;

  // A path picked in a dialog: a folder with everything below it, or one file. Kept in the
  // persisted file from then on.
  Status allow(const std::filesystem::path& picked, bool folder);
  std::vector<Entry> picked() const;

 private:
  std::vector<Entry> granted_entries() const;
  bool contains(const std::filesystem::path& canonical) const;
  void load_persisted_locked() const;
  Status save_persisted_locked() const;
  std::optional<std::filesystem::path> persisted_file() const;

  std::function<Roots()> roots_;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::vector<Entry> picked_;
};

}  // namespace morvid::shell::plugins
