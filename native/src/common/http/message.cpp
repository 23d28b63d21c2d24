/*
 * Implements the header list, request accessors, body collection and response builders that
 * handlers work with. Header lookups are linear scans that ignore ASCII case. A request body is
 * pulled from its source at most once to completion and then served from memory, with the caller's
 * limit checked on each call. Responses are plain values, either with a whole body or with an
 * event source.
 */
#include "common/http/message.h"

namespace morvid::http {

namespace {
// Leaves bytes outside A to Z alone and does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The pointer refers into the list, so adding, setting or erasing a header may invalidate it.
const std::string* Headers::find(std::string_view name) const {
  for (const Header& h : items_) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

void Headers::add(std::string name, std::string value) {
  items_.push_back(Header{std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Must come before the move below, which empties name. The new field lands at the end of the
  // list, not in the old one's place.
  erase(name);
  add(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const Header& h) { return iequals(h.name, name); });
}

// The view points into target and is valid only while target is unchanged. "?a=1" gives "/".
std::string_view Request::path() const {
  std::string_view t = target;
  const auto q = t.find('?');
  std::string_view p = q == std::string_view::npos ? t : t.substr(0, q);
  return p.empty() ? std::string_view("/") : p;
}

// "/a?" gives an empty view, while "/a" gives none.
std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

const std::string* Request::param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Returns none only when a source exists and still has bytes to deliver; read_body relies on this
// when it uses source_ without a null check. An oversized body stays stored, so a later call with
// a higher limit can succeed.
std::optional<BodyRead> Request::read_body_now(std::size_t limit) {
  if (!collected_ && source_ != nullptr) {
    if (!source_->finished()) return std::nullopt;
    collected_ = true;
  }
  if (body_.size() > limit) return BodyRead{BodyRead::Outcome::TooLarge, {}};
  return BodyRead{};
}

boost::asio::awaitable<BodyRead> Request::read_body(std::size_t limit) {
  if (auto now = read_body_now(limit)) co_return std::move(*now);
  BodyRead read = co_await source_->read(body_, limit);
  if (!read.ok()) co_return read;
  // Set only after a complete read, so a failed one is not taken for a collected body.
  collected_ = true;
  if (body_.size() > limit) co_return BodyRead{BodyRead::Outcome::TooLarge, {}};
  co_return BodyRead{};
}

void Request::set_body(std::string bytes) {
  body_ = std::move(bytes);
  // From here on the source, if there is one, is no longer consulted.
  collected_ = true;
}

std::string sse_event(std::string_view data) {
  std::string out;
  // Eight is "data: " (6) plus the two line breaks that end the event.
  out.reserve(data.size() + 8);
  out += "data: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string sse_event(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  out += sse_event(data);
  return out;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
Response with_content(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::json(unsigned status, std::string body) {
  return with_content(status, "application/json", std::move(body));
}

Response Response::text(unsigned status, std::string body) {
  return with_content(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::event_stream(std::shared_ptr<EventSource> source, std::chrono::milliseconds keep_alive) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/event-stream");
  r.events = std::move(source);
  r.keep_alive = keep_alive;
  return r;
}

Response internal_error_response() { return Response::json(500, R"({"error":"internal error"})"); }

// The returned handler owns both parts, and the layer gets next by reference into it, so the
// handler must outlive the awaited call. In layered(a, layered(b, h)), a runs first and decides
// whether b is reached.
Handler layered(Middleware layer, Handler next) {
  return [layer = std::move(layer), next = std::move(next)](Request& request) {
    return layer(request, next);
  };
}

}  // namespace morvid::http
