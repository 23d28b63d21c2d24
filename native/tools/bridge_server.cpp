#include "tools/bridge_server.h"

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "common/crypto.h"
#include "common/random.h"
#include "lib/dispatcher.h"
#include "shell/headless/headless_app.h"
#include "tools/node_plugins.h"

namespace morvid::tools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

bool bridge_target_allowed(std::string_view target, std::string_view token) {
  constexpr std::string_view kPrefix = "/?token=";
  if (target.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view given = target.substr(kPrefix.size());
  return crypto::constant_time_equal(crypto::as_bytes(given), crypto::as_bytes(token));
}

namespace {

class Session;

}  // namespace

// The io context's pending handlers (accepts, handshakes, sessions) refer to the core by plain
// pointer, never by shared ownership: the core owns the context, so a handler holding the core
// would keep both alive past the end. The pointer stays valid while a handler can run, since
// the context's thread is joined before the core goes, and handlers still queued then are only
// destroyed, with the context, never run.
struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
  Core(shell::HeadlessApp& a, const lib::Dispatcher& d, const NodePlugins* p)
      : app(a), dispatcher(d), plugins(p), acceptor(io) {}

  void accept_next();
  void broadcast(const std::string& text);

  shell::HeadlessApp& app;
  const lib::Dispatcher& dispatcher;
  const NodePlugins* plugins;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string token = random_id_hex();
  std::uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> taking_calls{true};
  std::mutex sessions_mutex;
  std::set<std::shared_ptr<Session>> sessions;
};

namespace {

// One connected page: reads calls, answers them in the order they finish, and carries events.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(BridgeServer::Core* core, beast::tcp_stream stream) : core_(core), ws_(std::move(stream)) {}

  void start(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->read_next();
    });
  }

  // Thread-safe: the text is queued on the session's strand.
  void send(std::string text) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
      self->queue_.push_back(std::move(text));
      if (self->queue_.size() == 1) self->write_next();
    });
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      // Parsed where it was read: a file write's message is megabytes.
      const auto data = self->buffer_.cdata();
      const char* begin = static_cast<const char*>(data.data());
      if (self->ws_.got_binary()) {
        self->handle_binary(begin, begin + data.size());
      } else {
        self->handle(json::parse(begin, begin + data.size(), nullptr, false));
      }
      self->buffer_.consume(self->buffer_.size());
      self->read_next();
    });
  }

  // A call with bytes: u32 big-endian length of the call's JSON, the JSON, then the bytes, which
  // the operation gets as args.data (binary rather than base64 text).
  void handle_binary(const char* begin, const char* end) {
    const auto size = static_cast<std::size_t>(end - begin);
    std::size_t head = 0;
    if (size >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(begin);
      head = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | std::size_t{b[3]};
    }
    if (size < 4 || head > size - 4) return handle(json(json::value_t::discarded));
    json msg = json::parse(begin + 4, begin + 4 + head, nullptr, false);
    if (msg.is_object()) {
      json& args = msg["args"];
      if (args.is_null()) args = json::object();
      if (args.is_object()) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(begin + 4 + head);
        args["data"] = json::binary(std::vector<std::uint8_t>(bytes, reinterpret_cast<const std::uint8_t*>(end)));
      }
    }
    handle(std::move(msg));
  }

  void handle(json msg) {
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      send(json{{"id", msg.is_object() ? msg.value("id", json()) : json()}, {"error", "malformed request"}}.dump());
      return;
    }
    json id = msg.value("id", json());
    lib::Invocation call;
    call.name = msg["cmd"].get<std::string>();
    if (auto args = msg.find("args"); args != msg.end()) call.payload = std::move(*args);
    // The answer comes on the app's runtime, which may outlive the bridge. It holds the core
    // before the session and lets go of them the other way round: a session whose last owner is
    // the answer then ends while its io context still stands, and with the core gone there is no
    // session left to answer.
    std::weak_ptr<BridgeServer::Core> weak_core = core_->shared_from_this();
    std::weak_ptr<Session> weak = shared_from_this();
    call.respond = [weak_core, weak, id](lib::CommandOutput out) {
      auto core = weak_core.lock();
      if (!core) return;
      auto self = weak.lock();
      if (!self) return;
      // {"id":…,"ok":…} written around the result rather than built as a value holding a copy
      // of it (a chunk read is megabytes of text).
      std::string answer = "{\"id\":" + id.dump();
      if (out) {
        answer += ",\"ok\":";
        answer += out->dump();
      } else {
        answer += ",\"error\":";
        answer += json(out.error()).dump();
      }
      answer += '}';
      self->send(std::move(answer));
    };
    if (!core_->taking_calls) return;
    // The main loop's queue is not the context's: holding the core there makes no cycle.
    auto core = core_->shared_from_this();
    core->app.run_on_main(
        [core, call = std::make_shared<lib::Invocation>(std::move(call))] {
          if (core->plugins != nullptr && core->plugins->invoke(*call)) return;
          core->dispatcher.invoke(core->app, std::move(*call));
        });
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_next();
    });
  }

  void finish() {
    std::lock_guard lock(core_->sessions_mutex);
    core_->sessions.erase(shared_from_this());
  }

  BridgeServer::Core* core_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
};

// Reads the upgrade request and lets only "/?token=<token>" through.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(BridgeServer::Core* core, tcp::socket socket) : core_(core), stream_(std::move(socket)) {}

  void start() {
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->decide();
    });
  }

 private:
  void decide() {
    const bool allowed = websocket::is_upgrade(request_) &&
                         bridge_target_allowed(std::string_view(request_.target().data(), request_.target().size()),
                                               core_->token);
    if (!allowed) {
      auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request_.version());
      response->set(http::field::content_type, "text/plain");
      response->body() = "forbidden";
      response->keep_alive(false);
      response->prepare_payload();
      http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      });
      return;
    }
    stream_.expires_never();
    auto session = std::make_shared<Session>(core_, std::move(stream_));
    {
      std::lock_guard lock(core_->sessions_mutex);
      core_->sessions.insert(session);
    }
    session->start(std::move(request_));
  }

  BridgeServer::Core* core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

}  // namespace

void BridgeServer::Core::accept_next() {
  acceptor.async_accept(asio::make_strand(io), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Replies of more than one frame would otherwise wait out the client's delayed ACK.
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Handshake>(self, std::move(socket))->start();
    }
    self->accept_next();
  });
}

void BridgeServer::Core::broadcast(const std::string& text) {
  std::vector<std::shared_ptr<Session>> targets;
  {
    std::lock_guard lock(sessions_mutex);
    targets.assign(sessions.begin(), sessions.end());
  }
  for (auto& s : targets) s->send(text);
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(shell::HeadlessApp& app, const lib::Dispatcher& dispatcher,
                                                         const NodePlugins* plugins) {
  auto core = std::make_shared<Core>(app, dispatcher, plugins);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error("bridge: cannot listen on 127.0.0.1: " + ec.message());
  core->port = core->acceptor.local_endpoint().port();
  core->accept_next();
  core->thread = std::thread([core = core.get()] { core->io.run(); });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(core)));
}

BridgeServer::BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

BridgeServer::~BridgeServer() {
  // Stopped rather than drained: a page may hold its connection open. The handlers still queued
  // are destroyed with the context, which releases the sessions and their sockets; a call still
  // queued on the main loop may hold the core until it runs (its answer then finds no session).
  core_->io.stop();
  if (core_->thread.joinable()) core_->thread.join();
  std::lock_guard lock(core_->sessions_mutex);
  core_->sessions.clear();
}

std::uint16_t BridgeServer::port() const { return core_->port; }
const std::string& BridgeServer::token() const { return core_->token; }

std::string BridgeServer::announcement() const {
  return json{{"bridge", "ws://127.0.0.1:" + std::to_string(core_->port) + "/"}, {"token", core_->token}}.dump();
}

void BridgeServer::forward_event(std::string_view event, const nlohmann::ordered_json& payload) {
  core_->broadcast(nlohmann::ordered_json{{"event", event}, {"payload", payload}}.dump());
}

void BridgeServer::stop_calls() { core_->taking_calls = false; }

}  // namespace morvid::tools
