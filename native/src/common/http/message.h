// HTTP messages of the shared layer: requests as a server received them, responses as handlers
// build them (a whole body, or a server-sent-event source written as it comes), and the handler
// and middleware shapes the router and the hub's layers are made of. No Beast type appears here.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace morvid::http {

// ASCII case-insensitive comparison, as header names are compared.
bool iequals(std::string_view a, std::string_view b);

struct Header {
  std::string name;
  std::string value;
};

// Header fields in the order they arrived (or were added); names compare without regard to case.
class Headers {
 public:
  // The first value of the name, or null.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  void add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void set(std::string name, std::string value);
  void erase(std::string_view name);
  void reserve(std::size_t n) { items_.reserve(n); }

  std::vector<Header>::const_iterator begin() const { return items_.begin(); }
  std::vector<Header>::const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Header> items_;
};

// Typed values attached to one request (the verified device, for instance). Copies share the
// stored values, which are immutable once inserted. A request carries one or two: a list, looked
// through, costs less than a table.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    auto stored = std::make_shared<const T>(std::move(value));
    for (auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) {
        held = std::move(stored);
        return;
      }
    }
    items_.emplace_back(std::type_index(typeid(T)), std::move(stored));
  }
  template <class T>
  const T* get() const {
    for (const auto& [type, held] : items_) {
      if (type == std::type_index(typeid(T))) return static_cast<const T*>(held.get());
    }
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> items_;
};

// The outcome of collecting a request body.
struct BodyRead {
  enum class Outcome { Complete, TooLarge, Failed };
  Outcome outcome = Outcome::Complete;
  std::string error;  // the transport's description when Failed
  bool ok() const { return outcome == Outcome::Complete; }
};

// Where a server request's body comes from; the server's connection implements it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the rest of the body to out, refusing when the whole body would exceed limit bytes.
  virtual boost::asio::awaitable<BodyRead> read(std::string& out, std::size_t limit) = 0;
  // Nothing of the body is left to read (there was none, or it has been read).
  virtual bool finished() const { return false; }
};

class Request {
 public:
  std::string method;  // as received: "GET", "POST", or any other token
  std::string target;  // path and query exactly as received
  Headers headers;
  Extensions extensions;
  // The source address of the connection (dotted IPv4); empty for a request made in a test.
  std::string remote_address;

  // The target up to the first "?", or "/" when that is empty.
  std::string_view path() const;
  // The text after the first "?", or none when the target has no "?".
  std::optional<std::string_view> query() const;

  // A path parameter of the matched route (":name" in its pattern), raw as it stands in the
  // path, before any decoding; null when the route has no such parameter.
  const std::string* param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // Collects the whole body, at most limit bytes. Once collected the body can be read again
  // (the same bytes); a body already collected that is longer than limit is refused too.
  boost::asio::awaitable<BodyRead> read_body(std::size_t limit);
  // The same without waiting when nothing of the body is left to read; none when read_body has
  // to wait for it.
  std::optional<BodyRead> read_body_now(std::size_t limit);
  // The collected bytes (empty until collected; a request without a source has none).
  const std::string& body() const { return body_; }
  bool body_collected() const { return collected_ || source_ == nullptr; }
  // Gives the request a known body (tests, or a layer that hands collected bytes on).
  void set_body(std::string bytes);
  void set_body_source(BodySource* source) { source_ = source; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
  std::string body_;
  bool collected_ = false;
  BodySource* source_ = nullptr;
};

// The body of a server-sent-event response. The server polls it on the connection's strand and,
// between polls, waits for a wake-up or for the keep-alive interval.
class EventSource {
 public:
  virtual ~EventSource() = default;
  struct Poll {
    std::string text;    // complete events in wire form (see sse_event), possibly none
    bool ended = false;  // no event will follow: the body ends after text
  };
  // Called once, before the first poll. The source calls wake, from any thread, whenever a
  // poll may find something new; wake may be called after the stream has gone.
  virtual void start(std::function<void()> wake) = 0;
  virtual Poll poll() = 0;
};

// One event in wire form: an optional "event: name" line, the "data: " line, an empty line.
std::string sse_event(std::string_view data);
std::string sse_event(std::string_view name, std::string_view data);
// The comment written after a quiet keep-alive interval.
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this event stream instead (no length, chunked, open until it ends).
  std::shared_ptr<EventSource> events;
  std::chrono::milliseconds keep_alive{15000};

  static Response empty(unsigned status);
  // content-type "application/json"
  static Response json(unsigned status, std::string body);
  // content-type "text/plain; charset=utf-8"
  static Response text(unsigned status, std::string body);
  // content-type "text/event-stream"; the keep-alive comment after each quiet interval.
  static Response event_stream(std::shared_ptr<EventSource> source,
                               std::chrono::milliseconds keep_alive = std::chrono::seconds(15));
};

// Handlers are awaited at once by whoever calls them; the request outlives the call.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer around a handler: it may answer itself or call next.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// next wrapped in layer.
Handler layered(Middleware layer, Handler next);

// The answer of a handler that failed unexpectedly: 500 with {"error":"internal error"}.
Response internal_error_response();

}  // namespace morvid::http
