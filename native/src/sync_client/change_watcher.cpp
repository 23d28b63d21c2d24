#include "sync_client/change_watcher.h"

// Asio's awaitable.hpp uses std::exchange without including <utility>; a unity build hides it.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/http/streaming_get.h"
#include "device_auth/client_state.h"
#include "sync_client/client_log.h"
#include "sync_client/event_stream_reader.h"
#include "sync_client/hub_query.h"
#include "sync_client/hub_request.h"

namespace morvid::sync_client {

namespace net = boost::asio;
using net::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

void log_line(log::Level level, std::string_view action, const std::string& hub, nlohmann::ordered_json fields) {
  write_limited_line(level, "sync-watch", action, hub, fields);
}

// A refusal's body in a log line: its start only.
std::string excerpt(std::string_view body) {
  constexpr std::size_t kExcerpt = 200;
  return std::string(body.substr(0, kExcerpt));
}

// A 401 that names another hub instance or epoch than the stream was signed for: the pair is
// kept in the hub's caches for the next signed request (the stream's own, and the page's).
bool adopt_new_instance(const std::string& hub_base_url, const RequestSigning& signed_with, std::string_view body) {
  auto fresh = device_auth::refusal_identity_drift(body, signed_with.hub_instance_id, signed_with.request_epoch);
  if (!fresh) return false;
  device_auth::cache_hub_instance_id(hub_base_url, fresh->hub_instance_id);
  device_auth::cache_request_epoch(hub_base_url, fresh->request_epoch);
  return true;
}

bool is_event_stream(const http::ClientResponse& reply) {
  const std::string* type = reply.headers.find("content-type");
  return type != nullptr && type->find("text/event-stream") != std::string::npos;
}

}  // namespace

std::string_view hint_reason_name(HintReason reason) {
  switch (reason) {
    case HintReason::Change: return "change";
    case HintReason::Lagged: return "lagged";
    case HintReason::Opened: return "opened";
  }
  return "change";
}

// ---- coalescing and pauses ---------------------------------------------------------------------

HintThrottle::Step HintThrottle::on_change(Clock::time_point now) {
  if (pending_) return Step::AlreadyDue;
  if (!last_ || now - *last_ >= window_) {
    last_ = now;
    return Step::TellNow;
  }
  pending_ = true;
  due_ = *last_ + window_;
  return Step::TellAtDue;
}

void HintThrottle::told_due(Clock::time_point now) {
  pending_ = false;
  last_ = now;
}

ReopenPauses::ReopenPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint32_t seed)
    : first_(first), longest_(std::max(first, longest)), step_(first), random_(seed) {}

std::chrono::milliseconds ReopenPauses::next() {
  const auto whole = step_.count();
  std::uniform_int_distribution<long long> jitter(whole / 2, whole);
  const std::chrono::milliseconds pause(jitter(random_));
  step_ = std::min(longest_, step_ * 2);
  return pause;
}

// ---- the watcher -------------------------------------------------------------------------------

// The sink and the stopped flags of every stream, under one lock: a hint is told only while its
// stream is still wanted, and stop() takes the same lock, so no hint follows it.
struct ChangeWatcher::Shared {
  std::mutex mutex;
  HintSink sink;
};

struct ChangeWatcher::Stream : std::enable_shared_from_this<ChangeWatcher::Stream> {
  Stream(net::any_io_executor ex, std::shared_ptr<const WatchTarget> target_, std::string collection_,
         std::shared_ptr<Shared> shared_, const WatchSettings& settings_)
      : strand(net::make_strand(ex)),
        target(std::move(target_)),
        collection(std::move(collection_)),
        shared(std::move(shared_)),
        settings(settings_),
        pause_timer(strand),
        due_timer(strand),
        throttle(settings.hint_window),
        pauses(settings.first_pause, settings.longest_pause, std::random_device{}()) {}

  net::strand<net::any_io_executor> strand;
  const std::shared_ptr<const WatchTarget> target;
  const std::string collection;
  const std::shared_ptr<Shared> shared;
  const WatchSettings settings;
  bool stopped = false;  // under shared->mutex
  // On the strand only:
  net::steady_timer pause_timer;
  net::steady_timer due_timer;
  HintThrottle throttle;
  ReopenPauses pauses;
  std::shared_ptr<http::StreamingGet> current;

  bool is_stopped() {
    std::lock_guard lock(shared->mutex);
    return stopped;
  }

  void tell(HintReason reason) {
    std::lock_guard lock(shared->mutex);
    if (stopped || !shared->sink) return;
    shared->sink(*target, collection, reason);
  }

  // On the strand: one change (or lost changes) of this collection.
  void changed(HintReason reason) {
    switch (throttle.on_change(Clock::now())) {
      case HintThrottle::Step::TellNow:
        tell(reason);
        return;
      case HintThrottle::Step::AlreadyDue:
        return;
      case HintThrottle::Step::TellAtDue:
        due_timer.expires_at(throttle.due());
        due_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (ec) return;
          self->throttle.told_due(Clock::now());
          self->tell(HintReason::Change);
        });
        return;
    }
  }

  // From any thread, after `stopped` was set: the strand lets the stream go.
  void let_go() {
    net::post(strand, [self = shared_from_this()] {
      self->pause_timer.cancel();
      self->due_timer.cancel();
      if (self->current) self->current->cut();
    });
  }

  // How long a stream stayed open (zero when it never did), and whether to try again at once.
  struct Outcome {
    Clock::duration lived = Clock::duration::zero();
    bool again_now = false;
  };

  // One stream, from its signed request to its end.
  awaitable<Outcome> stream_once() {
    const WatchTarget& t = *target;
    const std::string hub = t.hub_base_url;
    HubRequest request;
    request.op = HubOperation::Get;
    request.method = "GET";
    request.hub_base_url = t.hub_base_url;
    request.path_and_query = stream_path_and_query(collection, t.clinic_id, t.device_id);
    request.clinic_id = t.clinic_id;
    // Signed with what the page's last /status (or a refusal of a restarted hub) left in the caches.
    std::optional<RequestSigning> signing = sign_get_when_possible(request);
    if (!signing) {
      log_line(log::Level::Info, "stream-not-signed", hub,
               {{"hub", hub}, {"collection", collection}, {"detail", "no hub identity or signing credential yet"}});
      co_return Outcome{};
    }
    auto where = request_target(request.hub_base_url, request.path_and_query);
    if (!where) {
      log_line(log::Level::Warn, "stream-unreachable", hub, {{"hub", hub}, {"collection", collection}, {"error", where.error()}});
      co_return Outcome{};
    }
    auto built = build_hub_request(request, where->target, &signing->headers);
    if (!built) {
      log_line(log::Level::Warn, "stream-unreachable", hub, {{"hub", hub}, {"collection", collection}, {"error", built.error()}});
      co_return Outcome{};
    }

    current = std::make_shared<http::StreamingGet>(strand);
    // A stop that came before the connection existed had nothing to cut.
    if (is_stopped()) co_return Outcome{};
    auto opening = current->open(where->endpoint, std::move(*built), settings.open_deadline);
    Result<http::ClientResponse> reply = co_await std::move(opening);
    if (!reply) {
      log_line(log::Level::Warn, "stream-unreachable", hub, {{"hub", hub}, {"collection", collection}, {"error", reply.error()}});
      current.reset();
      co_return Outcome{};
    }
    if (reply->status != 200 || !is_event_stream(*reply)) {
      current->cut();
      current.reset();
      // A restarted hub refuses what was signed for its last instance and names the new one, as it
      // does to the page's requests: the same adoption as theirs lets the stream open again at once
      // instead of after the page's next poll.
      if (reply->status == 401 && adopt_new_instance(t.hub_base_url, *signing, reply->body)) {
        log_line(log::Level::Debug, "stream-hub-restarted", hub, {{"hub", hub}, {"collection", collection}});
        co_return Outcome{Clock::duration::zero(), true};
      }
      log_line(log::Level::Warn, "stream-refused", hub,
               {{"hub", hub}, {"collection", collection}, {"status", reply->status}, {"detail", excerpt(reply->body)}});
      co_return Outcome{};
    }

    const auto opened = Clock::now();
    // Every stream opens at each start and after each break: only its breaks are told at INFO.
    log_line(log::Level::Debug, "stream-open", hub, {{"hub", hub}, {"collection", collection}});
    changed(HintReason::Opened);
    SseReader reader;
    std::string ended = "the hub ended the stream";
    while (!is_stopped()) {
      auto reading = current->read_some(settings.idle_limit);
      Result<std::optional<std::string>> piece = co_await std::move(reading);
      if (!piece) {
        ended = piece.error();
        break;
      }
      if (!*piece) break;
      for (const SseEvent& event : reader.feed(**piece)) {
        if (event.name.empty() && event.has_data) changed(HintReason::Change);
        if (event.name == "lagged") changed(HintReason::Lagged);
      }
    }
    current->cut();
    current.reset();
    if (!is_stopped()) log_line(log::Level::Info, "stream-ended", hub, {{"hub", hub}, {"collection", collection}, {"detail", ended}});
    co_return Outcome{Clock::now() - opened, false};
  }

  awaitable<void> run() {
    bool retried_now = false;
    while (!is_stopped()) {
      auto streaming = stream_once();
      const Outcome outcome = co_await std::move(streaming);
      if (is_stopped()) break;
      // One attempt at once after an adoption; a second refusal in a row waits like any other.
      if (outcome.again_now && !retried_now) {
        retried_now = true;
        continue;
      }
      retried_now = false;
      if (outcome.lived >= settings.stable_after) pauses.reset();
      boost::system::error_code ec;
      pause_timer.expires_after(pauses.next());
      co_await pause_timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }
};

ChangeWatcher::ChangeWatcher(net::any_io_executor executor, HintSink sink, WatchSettings settings)
    : executor_(std::move(executor)), settings_(settings), shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

ChangeWatcher::~ChangeWatcher() { stop(); }

void ChangeWatcher::stop_locked() {
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& stream : streams_) stream->stopped = true;
  }
  for (auto& stream : streams_) stream->let_go();
  streams_.clear();
  if (target_) write_line(log::Level::Info, "sync-watch", "watch-stop", {{"hub", target_->hub_base_url}});
  target_.reset();
}

void ChangeWatcher::watch(WatchTarget target) {
  std::lock_guard lock(mutex_);
  if (target_ && *target_ == target) return;
  stop_locked();
  auto shared_target = std::make_shared<const WatchTarget>(target);
  for (const std::string& collection : target.collections) {
    auto stream = std::make_shared<Stream>(executor_, shared_target, collection, shared_, settings_);
    streams_.push_back(stream);
    net::co_spawn(stream->strand, [stream]() { return stream->run(); }, net::detached);
  }
  write_line(log::Level::Info, "sync-watch", "watch-start",
             {{"hub", target.hub_base_url}, {"collections", target.collections}});
  target_ = std::move(target);
}

void ChangeWatcher::stop() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

std::optional<WatchTarget> ChangeWatcher::target() const {
  std::lock_guard lock(mutex_);
  return target_;
}

}  // namespace morvid::sync_client
