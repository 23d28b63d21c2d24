/*
 * Routes are collected as path entries and then compiled into one dispatching handler. route(),
 * route_layer() and merge() only edit the list of paths; nothing is wrapped or matched until
 * build(), which consumes the router and moves its handlers into a shared table. For a request,
 * that handler splits the path, picks the best matching entry, stores the parameters in the
 * request and only then looks at the method. A path chosen this way is final: when it lacks the
 * method the answer is its 405, even if a less specific pattern has that method.
 */
#include "common/http/router.h"

#include <array>
#include <exception>
#include <memory>
#include <stdexcept>

#include "common/log.h"

namespace morvid::http {

namespace {

// The segments of a path, kept in place for the usual few (patterns have at most a handful).
class PathParts {
 public:
  explicit PathParts(std::string_view path) {
    // Such a path has zero parts and so matches no route, since even "/" splits into one empty
    // part. A trailing slash counts too: "/a/" gives "a" and "".
    if (path.empty() || path.front() != '/') return;
    path.remove_prefix(1);
    while (true) {
      const auto slash = path.find('/');
      if (slash == std::string_view::npos) {
        push(path);
        return;
      }
      push(path.substr(0, slash));
      path.remove_prefix(slash + 1);
    }
  }
  std::size_t size() const { return count_; }
  // The index must be below size(). Part 9 is more_[1], because the first eight stay in the array.
  std::string_view operator[](std::size_t i) const { return i < kInPlace ? in_place_[i] : more_[i - kInPlace]; }

 private:
  static constexpr std::size_t kInPlace = 8;
  void push(std::string_view part) {
    if (count_ < kInPlace) in_place_[count_] = part;
    else more_.push_back(part);
    ++count_;
  }
  std::array<std::string_view, kInPlace> in_place_{};
  std::vector<std::string_view> more_;
  std::size_t count_ = 0;
};

std::vector<std::string_view> split_path(std::string_view path) {
  const PathParts parts(path);
  std::vector<std::string_view> out;
  out.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) out.push_back(parts[i]);
  return out;
}

// One compiled path: its segments, its method handlers already wrapped in the path's layers, and
// the wrapped 405 answer.
struct CompiledPath {
  std::vector<std::pair<bool, std::string>> segments;  // (is parameter, literal or name)
  std::size_t literals = 0;
  std::vector<std::pair<std::string, Handler>> methods;
  Handler not_allowed;
};

// A handler that throws answers like any failing handler, a 500 with a JSON error object, inside
// the path's layers: the verification layer signs it as it signs every reply of the handlers.
Handler guarded(Handler h) {
  return [h = std::move(h)](Request& request) -> boost::asio::awaitable<Response> {
    std::string what = "unknown exception";
    try {
      co_return co_await h(request);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::error("morvid_lib::http", "[Morvid] HTTP handler failed: " + what);
    co_return internal_error_response();
  };
}

Handler wrap(Handler h, const std::vector<Middleware>& layers) {
  // Each pass wraps the result of the one before: layers A, B give B(A(h)), so B sees the request
  // first and the response last.
  for (const Middleware& layer : layers) h = layered(layer, std::move(h));
  return h;
}

// Runs outside every layer, because layers belong to paths and none matched.
boost::asio::awaitable<Response> answer_not_found(Request&) { co_return Response::empty(404); }

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  }
  PathEntry* entry = nullptr;
  for (PathEntry& p : paths_) {
    // Patterns are compared as text, so "/:a" and "/:b" are two paths although they match the same
    // requests.
    if (p.pattern == pattern) entry = &p;
  }
  if (entry == nullptr) {
    PathEntry fresh;
    fresh.pattern = std::string(pattern);
    for (std::string_view s : split_path(pattern)) {
      Segment seg;
      seg.param = !s.empty() && s.front() == ':';
      seg.text = std::string(seg.param ? s.substr(1) : s);
      fresh.segments.push_back(std::move(seg));
    }
    paths_.push_back(std::move(fresh));
    entry = &paths_.back();
  }
  for (const MethodRoute& m : entry->methods) {
    if (m.method == method) {
      throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
    }
  }
  entry->methods.push_back(MethodRoute{std::string(method), std::move(handler)});
  return *this;
}

Router& Router::route_layer(Middleware layer) {
  // The layer is stored with the path and applied in build(), so a method added later to an
  // existing path is wrapped too.
  for (PathEntry& p : paths_) p.layers.push_back(layer);
  return *this;
}

bool Router::has_path(std::string_view pattern) const {
  for (const PathEntry& p : paths_) {
    if (p.pattern == pattern) return true;
  }
  return false;
}

Router& Router::merge(Router other) {
  for (PathEntry& p : other.paths_) {
    if (has_path(p.pattern)) throw std::logic_error("merged routers share the path " + p.pattern);
    paths_.push_back(std::move(p));
  }
  return *this;
}

Handler Router::build() && {
  auto table = std::make_shared<std::vector<CompiledPath>>();
  for (PathEntry& p : paths_) {
    CompiledPath c;
    for (Segment& s : p.segments) {
      if (!s.param) ++c.literals;
      c.segments.emplace_back(s.param, std::move(s.text));
    }
    std::string allow;
    bool has_get = false;
    bool has_head = false;
    for (MethodRoute& m : p.methods) {
      has_get = has_get || m.method == "GET";
      has_head = has_head || m.method == "HEAD";
      if (!allow.empty()) allow += ',';
      allow += m.method;
      // The guard sits innermost, so layers receive a 500 as an ordinary response; an exception
      // thrown by a layer itself is not caught here.
      c.methods.emplace_back(m.method, wrap(guarded(std::move(m.handler)), p.layers));
    }
    // Dispatch sends HEAD to the GET handler, so it is advertised: GET and POST give
    // "GET,POST,HEAD".
    if (has_get && !has_head) allow += ",HEAD";
    Handler not_allowed = [allow](Request&) -> boost::asio::awaitable<Response> {
      Response r = Response::empty(405);
      r.headers.add("allow", allow);
      co_return r;
    };
    c.not_allowed = wrap(std::move(not_allowed), p.layers);
    table->push_back(std::move(c));
  }

  // Not a coroutine itself: it hands back the chosen handler's, so that a request costs no frame
  // of its own here.
  return [table](Request& request) -> boost::asio::awaitable<Response> {
    const PathParts parts(request.path());
    const CompiledPath* best = nullptr;
    for (const CompiledPath& c : *table) {
      // Equal counts rule out prefix matches and keep the indexing below in range.
      if (c.segments.size() != parts.size()) continue;
      bool match = true;
      for (std::size_t i = 0; i < parts.size() && match; ++i) {
        match = c.segments[i].first || c.segments[i].second == parts[i];
      }
      // Strictly more literals are needed to replace a match, so a tie goes to the path added
      // first. For "/a/b", "/a/:y" beats "/:x/:y" by 1 to 0.
      if (match && (best == nullptr || c.literals > best->literals)) best = &c;
    }
    if (best == nullptr) return answer_not_found(request);

    std::vector<std::pair<std::string, std::string>> params;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The values are copied because the parts are only views of the path text.
      if (best->segments[i].first) params.emplace_back(best->segments[i].second, std::string(parts[i]));
    }
    request.set_params(std::move(params));

    const Handler* chosen = nullptr;
    const Handler* get = nullptr;
    for (const auto& [method, handler] : best->methods) {
      if (method == request.method) chosen = &handler;
      if (method == "GET") get = &handler;
    }
    // A HEAD handler of its own takes precedence; without a GET route this stays null and the 405
    // follows.
    if (chosen == nullptr && request.method == "HEAD") chosen = get;
    if (chosen == nullptr) chosen = &best->not_allowed;
    // The coroutine uses captures of a handler stored in the table, so the built handler must
    // outlive the awaitable it returns.
    return (*chosen)(request);
  };
}

}  // namespace morvid::http
