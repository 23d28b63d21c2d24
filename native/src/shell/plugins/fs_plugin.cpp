/*
 * Carries out the file operations of the "fs" plugin: whole-file reads and writes, chunked access
 * through open handles, batched line reading, and folder work. A path argument first passes
 * through FsScope, and the work then uses the path that the check returned. Operations that span
 * several calls put an OpenFile or LineReader into the shared ResourceTable and hand the caller
 * its rid; later calls look the object up by that rid until "resources" "close" gives it up. The
 * objects are held by shared pointers and carry their own mutex, as calls may run at the same
 * time.
 */
#include "shell/plugins/fs_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "shell/plugins/durable_file.h"
#include "shell/plugins/plugin_args.h"

namespace morvid::shell::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Owns the descriptor and closes it when the last shared pointer goes. A call that is still
// reading therefore keeps the descriptor open even if the rid is closed meanwhile, and the number
// cannot be reused under it.
class OpenFile final : public Resource {
 public:
  OpenFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~OpenFile() override { ::close(fd_); }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  std::mutex& mutex() { return mutex_; }

 private:
  const int fd_;
  const fs::path path_;
  std::mutex mutex_;  // one read, write or seek at a time
};

// Lines of a text file, handed out in batches.
class LineReader final : public Resource {
 public:
  explicit LineReader(const fs::path& path) : in_(path, std::ios::binary) {}
  bool good() const { return static_cast<bool>(in_); }
  json next(std::size_t max_lines) {
    std::lock_guard lock(mutex_);
    json lines = json::array();
    std::string line;
    // The count is tested before getline, so a full batch does not take a line from the stream and
    // lose it.
    while (lines.size() < max_lines && std::getline(in_, line)) {
      // The stream is binary and getline removes only the line feed, so a CRLF file would
      // otherwise leave a carriage return on its lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    // The end shows only once a read runs into it. A file of exactly 1000 lines that ends in a
    // line feed gives 1000 lines with done false, then an empty batch with done true.
    return json{{"lines", lines}, {"done", !in_.good()}};
  }

 private:
  std::mutex mutex_;
  std::ifstream in_;
};

Error io_error(std::string_view what, const fs::path& path, int code) {
  return make_error("failed to " + std::string(what) + " " + path.string() + ": " + os_error(code));
}

// A time of exactly zero is reported as null, not as 1970. Otherwise 1700000000 s and 250000000 ns
// become 1700000000250.
json millis_or_null(const struct timespec& t) {
  if (t.tv_sec == 0 && t.tv_nsec == 0) return nullptr;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// The type, size and times come from st, while the link flag is passed in, because a stat that
// followed a link can no longer tell. The readonly flag looks at the write bits of owner, group
// and others together: 0444 is readonly, 0644 is not, whoever is asking.
json file_info(const struct stat& st, bool is_symlink) {
  return json{{"isFile", S_ISREG(st.st_mode)},
              {"isDirectory", S_ISDIR(st.st_mode)},
              {"isSymlink", is_symlink},
              {"size", static_cast<std::uint64_t>(st.st_size)},
              {"mtime", millis_or_null(st.st_mtim)},
              {"atime", millis_or_null(st.st_atim)},
              {"birthtime", nullptr},
              {"readonly", (st.st_mode & 0222) == 0},
              {"mode", st.st_mode & 07777}};
}

// One operation: its arguments are read and its paths checked against the scope on the calling
// thread; the file work runs on the blocking pool.
using Body = std::function<Result<json>(const PluginArgs&)>;

PluginOperation blocking_op(std::string operation, Body body) {
  return [operation = std::move(operation), body = std::move(body)](AppHandle& app, json args, PluginReply reply) {
    // The whole body runs in this job, including the reading of arguments and the scope check. The
    // operation name and arguments are held by value, as the job may outlive the handler's call.
    run_blocking(app, std::move(reply), [operation, body, args = std::move(args)] {
      return body(PluginArgs(PluginCommand{"fs", operation}, args));
    });
  };
}

// Callers must go on with the returned path and not with the raw argument, since the returned one
// is what the scope approved.
Result<fs::path> scoped(const FsScope& scope, const PluginArgs& args, const char* key) {
  auto text = args.text(key);
  if (!text) return std::move(text).take_error();
  return scope.check(*text);
}

Result<json> open_file(const FsScope& scope, ResourceTable& table, const PluginArgs& args) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  auto read = args.option("read", false);
  auto write = args.option("write", false);
  auto append = args.option("append", false);
  auto truncate = args.option("truncate", false);
  auto create = args.option("create", false);
  auto create_new = args.option("createNew", false);
  // An option of the wrong type is an error, not a default, and all six must be checked before
  // they are dereferenced below.
  for (auto* r : {&read, &write, &append, &truncate, &create, &create_new}) {
    if (!*r) return std::move(*r).take_error();
  }
  const bool writes = *write || *append;
  if (!*read && !writes) return args.invalid("open needs read, write or append");
  // Refused here because these flags would otherwise create or empty a file that the caller asked
  // only to read.
  if ((*truncate || *create || *create_new) && !writes) return args.invalid("create and truncate need write");
  // O_NOFOLLOW makes the open fail if the last name is a link at this moment, even if it became
  // one after the scope check.
  int flags = O_CLOEXEC | O_NOFOLLOW;
  // Append counts as writing, so read with append gives O_RDWR and O_APPEND, and append alone
  // gives O_WRONLY and O_APPEND.
  flags |= (*read && writes) ? O_RDWR : (writes ? O_WRONLY : O_RDONLY);
  if (*append) flags |= O_APPEND;
  if (*truncate) flags |= O_TRUNC;
  if (*create) flags |= O_CREAT;
  // O_EXCL turns an existing file into an error, so the caller knows the file is its own.
  if (*create_new) flags |= O_CREAT | O_EXCL;
  const int fd = ::open(path->c_str(), flags, 0644);
  if (fd < 0) return io_error("open", *path, errno);
  // The OpenFile owns the descriptor from here on; if the table refuses it, dropping the shared
  // pointer closes the file.
  auto rid = table.add(std::make_shared<OpenFile>(fd, *path));
  if (!rid) return std::move(rid).take_error();
  return json(*rid);
}

// Shared lookup of the handle operations. The returned shared pointer keeps the file open until
// the calling operation is done.
Result<std::shared_ptr<OpenFile>> open_file_of(const ResourceTable& table, const PluginArgs& args) {
  auto rid = args.rid();
  if (!rid) return std::move(rid).take_error();
  auto file = table.get<OpenFile>(*rid);
  if (!file) return make_error("no open file with rid " + std::to_string(*rid));
  return file;
}

Result<json> read_chunk(const ResourceTable& table, const PluginArgs& args) {
  auto file = open_file_of(table, args);
  if (!file) return std::move(file).take_error();
  auto len = args.integer("len");
  if (!len) return std::move(len).take_error();
  if (*len < 0) return args.invalid("len must not be negative");
  // A larger len is cut down to kMaxReadChunk, which also bounds the memory a single call can
  // take. Callers must go by nread and repeat.
  std::vector<std::uint8_t> buffer(std::min<std::size_t>(static_cast<std::size_t>(*len), kMaxReadChunk));
  // Reads, writes and seeks share one file position, so they take turns.
  std::lock_guard lock((*file)->mutex());
  ssize_t n;
  do {
    n = ::read((*file)->fd(), buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return io_error("read", (*file)->path(), errno);
  // Cut to the bytes actually read, so the encoded data holds no padding zeros. With a len above
  // zero, nread 0 means the end of the file.
  buffer.resize(static_cast<std::size_t>(n));
  return json{{"nread", n}, {"data", crypto::base64_encode(buffer)}};
}

Result<json> write_chunk(const ResourceTable& table, const PluginArgs& args) {
  auto file = open_file_of(table, args);
  if (!file) return std::move(file).take_error();
  auto data = args.bytes("data");
  if (!data) return std::move(data).take_error();
  std::lock_guard lock((*file)->mutex());
  // A failure partway can leave some of the data written and the file position moved.
  if (auto s = write_all((*file)->fd(), *data); !s) return make_error(s.error() + " (" + (*file)->path().string() + ")");
  // write_all either writes everything or fails, so the full size is the right count.
  return json(data->size());
}

Result<json> seek(const ResourceTable& table, const PluginArgs& args) {
  auto file = open_file_of(table, args);
  if (!file) return std::move(file).take_error();
  auto offset = args.integer("offset");
  auto whence = args.integer("whence");
  if (!offset) return std::move(offset).take_error();
  if (!whence) return std::move(whence).take_error();
  int how;
  // The caller's numbers are mapped to the system's constants one by one, so any other value is
  // rejected before it reaches lseek.
  switch (*whence) {
    case 0: how = SEEK_SET; break;
    case 1: how = SEEK_CUR; break;
    case 2: how = SEEK_END; break;
    default: return args.invalid("whence must be 0 (start), 1 (current) or 2 (end)");
  }
  std::lock_guard lock((*file)->mutex());
  const off_t at = ::lseek((*file)->fd(), static_cast<off_t>(*offset), how);
  if (at < 0) return io_error("seek in", (*file)->path(), errno);
  // The new position counts from the start of the file, so offset 0 with whence 1 asks for the
  // current position without moving it.
  return json(static_cast<std::int64_t>(at));
}

Result<json> fstat_file(const ResourceTable& table, const PluginArgs& args) {
  auto file = open_file_of(table, args);
  if (!file) return std::move(file).take_error();
  struct stat st {};
  if (::fstat((*file)->fd(), &st) != 0) return io_error("stat", (*file)->path(), errno);
  // The descriptor refers to the opened file itself, hence never a link. It needs no path lookup,
  // so it still answers after the file was renamed.
  return file_info(st, false);
}

Result<json> stat_path(const FsScope& scope, const PluginArgs& args) {
  auto text = args.text("path");
  if (!text) return std::move(text).take_error();
  auto path = scope.check(*text);
  if (!path) return std::move(path).take_error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return io_error("stat", *path, errno);
  struct stat lst {};
  // The link flag is taken from the path as the caller wrote it, while the other values describe
  // the file that the checked path leads to. If lstat fails, the flag is simply false.
  const bool link = ::lstat(text->c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return file_info(st, link);
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int code = errno;
    ::close(fd);
    return code != 0 ? io_error("read", path, code) : make_error("failed to read " + path.string() + ": not a file");
  }
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFile) {
    ::close(fd);
    return make_error("failed to read " + path.string() + ": the file is larger than " +
                      std::to_string(kMaxWholeFile >> 20) + " MiB; read it in chunks");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  for (;;) {
    // A full buffer still needs room for the read that finds the end. A 10-byte file is read into
    // 10 bytes, the buffer grows to 65546, the next read returns 0, and the result is cut back to
    // 10. A file with a reported size of 0 grows the buffer first.
    if (done == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return io_error("read", path, code);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    // The size from fstat is only a snapshot; a file that is still being written could otherwise
    // grow the buffer without limit.
    if (done > kMaxWholeFile) {
      ::close(fd);
      return make_error("failed to read " + path.string() + ": the file grew past the limit");
    }
  }
  ::close(fd);
  out.resize(done);
  return out;
}

Result<json> read_file(const FsScope& scope, const PluginArgs& args, bool as_text) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  auto bytes = read_whole(*path);
  if (!bytes) return std::move(bytes).take_error();
  if (!as_text) return json(crypto::base64_encode(*bytes));
  // The bytes become the string as they are, with no conversion of encoding or line ends.
  return json(std::string(bytes->begin(), bytes->end()));
}

Result<json> write_file(const FsScope& scope, const PluginArgs& args) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  auto data = args.bytes("data");
  if (!data) return std::move(data).take_error();
  auto append = args.option("append", false);
  auto create = args.option("create", true);
  if (!append) return std::move(append).take_error();
  if (!create) return std::move(create).take_error();
  struct stat st {};
  const bool exists = ::stat(path->c_str(), &st) == 0;
  // With create set to false a missing file is reported as such, before either branch below could
  // create it.
  if (!exists && !*create) return io_error("write", *path, ENOENT);
  if (*append) {
    const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return io_error("open", *path, errno);
    // Appending works on the file itself, so a failure can leave part of the data at its end. The
    // replacing branch below leaves the old content in place until the new file is complete.
    Status s = write_all(fd, *data);
    if (s && ::fsync(fd) != 0) s = io_error("flush", *path, errno);
    ::close(fd);
    if (!s) return std::move(s).take_error();
    return json(nullptr);
  }
  // The replacement is a new file, so the old permission bits have to be passed on: a file with
  // mode 0600 would otherwise come back as 0644.
  if (auto s = write_file_durably(*path, *data, exists ? (st.st_mode & 07777) : 0644); !s) {
    return std::move(s).take_error();
  }
  return json(nullptr);
}

Result<json> read_dir(const FsScope& scope, const PluginArgs& args) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  DIR* dir = ::opendir(path->c_str());
  if (dir == nullptr) return io_error("read the folder", *path, errno);
  json entries = json::array();
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat lst {};
    const fs::path full = *path / name;
    // An entry can vanish between readdir and lstat. It is still listed by name, with all three
    // flags false.
    const bool have = ::lstat(full.c_str(), &lst) == 0;
    const bool link = have && S_ISLNK(lst.st_mode);
    struct stat st = lst;
    // For a link, the type is that of its target. If the target is missing, the link's own data is
    // put back, so the entry is neither file nor folder, only a link.
    if (link && ::stat(full.c_str(), &st) != 0) st = lst;
    entries.push_back({{"name", name},
                       {"isDirectory", have && S_ISDIR(st.st_mode)},
                       {"isFile", have && S_ISREG(st.st_mode)},
                       {"isSymlink", link}});
  }
  ::closedir(dir);
  return entries;
}

Result<json> exists(const FsScope& scope, const PluginArgs& args) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  struct stat st {};
  // A stat that fails for any reason answers false, so a link without a target or a path that
  // cannot be reached counts as absent. A scope refusal is an error instead.
  return json(::stat(path->c_str(), &st) == 0);
}

Result<json> make_dir(const FsScope& scope, const PluginArgs& args) {
  auto path = scoped(scope, args, "path");
  if (!path) return std::move(path).take_error();
  auto recursive = args.option("recursive", false);
  if (!recursive) return std::move(recursive).take_error();
  if (*recursive) {
    std::error_code ec;
    // Creates missing parents and accepts a folder that already exists, whereas the plain mkdir
    // below fails in both cases.
    fs::create_directories(*path, ec);
    if (ec) return io_error("create the folder", *path, ec.value());
    return json(nullptr);
  }
  if (::mkdir(path->c_str(), 0755) != 0) return io_error("create the folder", *path, errno);
  return json(nullptr);
}

Result<json> rename(const FsScope& scope, const PluginArgs& args) {
  auto from = scoped(scope, args, "oldPath");
  if (!from) return std::move(from).take_error();
  auto to = scoped(scope, args, "newPath");
  if (!to) return std::move(to).take_error();
  // Both names have passed the scope check by now, so a file can be moved neither out of the scope
  // nor into it. An existing target file is replaced.
  if (auto s = rename_durably(*from, *to); !s) return std::move(s).take_error();
  return json(nullptr);
}

Result<json> remove(const FsScope& scope, const PluginArgs& args) {
  // Where the path leads must lie in the scope, as for every operation; but a link is removed
  // itself: a name swapped for a link between a caller's check and this call must not take the
  // file it points at with it.
  auto resolved = scoped(scope, args, "path");
  if (!resolved) return std::move(resolved).take_error();
  // The value is there, because scoped has already read the same argument successfully.
  auto path = scope.check_entry(args.text("path").value());
  if (!path) return std::move(path).take_error();
  auto recursive = args.option("recursive", false);
  if (!recursive) return std::move(recursive).take_error();
  std::error_code ec;
  if (*recursive) {
    // remove_all reports no error for a missing path, so the check is made here to match the plain
    // removal. symlink_status looks at the link itself, so a link without a target still counts as
    // present.
    if (!fs::exists(fs::symlink_status(*path, ec))) return io_error("remove", *path, ENOENT);
    fs::remove_all(*path, ec);
    if (ec) return io_error("remove", *path, ec.value());
  } else if (::remove(path->c_str()) != 0) {
    // The plain removal takes a file, a link or an empty folder; a folder with content fails here
    // unless recursive is set.
    return io_error("remove", *path, errno);
  }
  return json(nullptr);
}

Result<json> copy_file(const FsScope& scope, const PluginArgs& args) {
  auto from = scoped(scope, args, "fromPath");
  if (!from) return std::move(from).take_error();
  auto to = scoped(scope, args, "toPath");
  if (!to) return std::move(to).take_error();
  // An existing target is replaced in one step once the copy is complete, so a failed copy leaves
  // it as it was.
  if (auto s = copy_file_durably(*from, *to); !s) return std::move(s).take_error();
  return json(nullptr);
}

// Limits a batch by its number of lines, not by bytes, so very long lines still make a large
// reply.
constexpr std::size_t kLinesPerBatch = 1000;

}  // namespace

void add_fs_operations(PluginRegistry& registry, std::shared_ptr<FsScope> scope,
                       std::shared_ptr<ResourceTable> resources) {
  // The same name registers the operation and goes into the PluginCommand that its arguments are
  // read with.
  auto add = [&](const char* op, Body body) { registry.add_operation("fs", op, blocking_op(op, std::move(body))); };
  // The bodies below capture these plain pointers, so each has to be wrapped in keep, which holds
  // the shared pointers they depend on.
  const FsScope* s = scope.get();
  ResourceTable* t = resources.get();
  // The lambdas keep the scope and the table alive for as long as the registry lives.
  auto keep = [scope, resources](Body body) { return [scope, resources, body](const PluginArgs& a) { return body(a); }; };

  add("open", keep([s, t](const PluginArgs& a) { return open_file(*s, *t, a); }));
  add("read", keep([t](const PluginArgs& a) { return read_chunk(*t, a); }));
  add("write", keep([t](const PluginArgs& a) { return write_chunk(*t, a); }));
  add("seek", keep([t](const PluginArgs& a) { return seek(*t, a); }));
  add("fstat", keep([t](const PluginArgs& a) { return fstat_file(*t, a); }));
  add("stat", keep([s](const PluginArgs& a) { return stat_path(*s, a); }));
  add("read_file", keep([s](const PluginArgs& a) { return read_file(*s, a, false); }));
  add("read_text_file", keep([s](const PluginArgs& a) { return read_file(*s, a, true); }));
  add("read_text_file_lines", keep([s, t](const PluginArgs& a) -> Result<json> {
        auto path = scoped(*s, a, "path");
        if (!path) return std::move(path).take_error();
        auto reader = std::make_shared<LineReader>(*path);
        if (!reader->good()) return io_error("open", *path, errno != 0 ? errno : ENOENT);
        // From here the table holds the reader, and its position in the file carries over from one
        // batch to the next.
        auto rid = t->add(reader);
        if (!rid) return std::move(rid).take_error();
        return json(*rid);
      }));
  add("read_text_file_lines_next", keep([t](const PluginArgs& a) -> Result<json> {
        auto rid = a.rid();
        if (!rid) return std::move(rid).take_error();
        auto reader = t->get<LineReader>(*rid);
        if (!reader) return make_error("no line reader with rid " + std::to_string(*rid));
        // Reaching the end does not take the reader out of the table; the caller still has to
        // close its rid.
        return reader->next(kLinesPerBatch);
      }));
  add("write_file", keep([s](const PluginArgs& a) { return write_file(*s, a); }));
  add("read_dir", keep([s](const PluginArgs& a) { return read_dir(*s, a); }));
  add("exists", keep([s](const PluginArgs& a) { return exists(*s, a); }));
  add("mkdir", keep([s](const PluginArgs& a) { return make_dir(*s, a); }));
  add("rename", keep([s](const PluginArgs& a) { return rename(*s, a); }));
  add("remove", keep([s](const PluginArgs& a) { return remove(*s, a); }));
  add("copy_file", keep([s](const PluginArgs& a) { return copy_file(*s, a); }));
}

// Ends the life of any rid, whether of an open file or a line reader. It answers directly instead
// of through run_blocking, and a rid that the table cannot close is reported as an error.
void add_resource_operations(PluginRegistry& registry, std::shared_ptr<ResourceTable> resources) {
  registry.add_operation("resources", "close", [resources](AppHandle&, const json& args, PluginReply reply) {
    PluginArgs a(PluginCommand{"resources", "close"}, args);
    auto rid = a.rid();
    if (!rid) return reply(std::move(rid).take_error());
    if (!resources->close(*rid)) return reply(make_error("no resource with rid " + std::to_string(*rid)));
    reply(json(nullptr));
  });
}

}  // namespace morvid::shell::plugins
