/*
 * Sends one request over a connection of its own and hands the reply's body to the caller in
 * pieces. open() has to come first, because it creates the parser that the body reads need;
 * read_some() then repeats piece_of_body() until there is something to report. Both work on the
 * Impl, whose buffer, parser and done flag carry the state from one call to the next. cut()
 * reaches the same Impl by posting to the stream's executor, so its close runs between the steps
 * of those coroutines.
 */
#include "common/http/streaming_get.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/http/beast_util.h"

namespace morvid::http {

namespace {

constexpr std::size_t kPieceSize = 16 * 1024;

}  // namespace

struct StreamingGet::Impl {
  explicit Impl(net::any_io_executor ex) : stream(std::move(ex)) {}
  beast::tcp_stream stream;
  // Keeps bytes that arrived behind the head, so the first body read must use this same buffer or
  // lose them.
  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  std::vector<char> piece = std::vector<char>(kPieceSize);
  bool done = false;  // the body ended, or the connection failed or was cut

  // Repeated calls do no harm, as the socket's errors are ignored. An operation still waiting on
  // the socket completes with an error.
  void close() {
    done = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // One piece of the body (possibly empty when only chunk framing was read); none at its end.
  awaitable<Result<std::optional<std::string>>> piece_of_body() {
    // The parser is empty until open() has sent the request, so it is tested before it is
    // dereferenced.
    if (done || !parser || parser->is_done()) co_return std::optional<std::string>{};
    beast::error_code ec;
    // The parser moves data and size forward as it writes, so both are set anew for each read.
    parser->get().body().data = piece.data();
    parser->get().body().size = piece.size();
    co_await bhttp::async_read_some(stream, buffer, *parser, net::redirect_error(use_awaitable, ec));
    // need_buffer only says that the piece is full; the next call goes on from there.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      close();
      co_return make_error(describe_error(ec));
    }
    // size now holds the room left over: 16384 offered and 15384 left means 1000 bytes arrived.
    const std::size_t got = piece.size() - parser->get().body().size;
    co_return std::optional<std::string>(std::string(piece.data(), got));
  }
};

StreamingGet::StreamingGet(net::any_io_executor executor) : impl_(std::make_shared<Impl>(std::move(executor))) {}

StreamingGet::~StreamingGet() {
  beast::error_code ignored;
  impl_->stream.socket().close(ignored);
}

// The handler holds the Impl, not this object, so it may run after the StreamingGet is destroyed.
void StreamingGet::cut() {
  net::post(impl_->stream.get_executor(), [impl = impl_] { impl->close(); });
}

awaitable<Result<ClientResponse>> StreamingGet::open(Endpoint endpoint, ClientRequest request,
                                                     std::chrono::milliseconds deadline, std::size_t refusal_limit) {
  Impl& impl = *impl_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // One absolute expiry covers the steps below: with 10 s allowed, 3 s spent connecting leave 7 s
  // for the rest.
  impl.stream.expires_at(until);
  auto connecting = connect_endpoint(impl.stream, endpoint);
  beast::error_code ec = co_await std::move(connecting);
  // A cut() may have run while connecting without making the connect fail, so done is checked even
  // when ec is clear.
  if (ec || impl.done) {
    impl.close();
    co_return make_error(ec ? describe_error(ec) : std::string("the connection was cut"));
  }

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target);
  for (const Header& h : request.headers) req.insert(h.name, h.value);
  if (!request.headers.contains("host")) {
    req.set(bhttp::field::host, endpoint.host + ":" + std::to_string(endpoint.port));
  }
  req.body() = request.body;
  // Derives the length fields from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  co_await bhttp::async_write(impl.stream, req, net::redirect_error(use_awaitable, ec));
  if (!ec) {
    impl.parser.emplace();
    // An event stream has no end the client could announce. Not boost::none: Boost 1.74's parser
    // compares a Content-Length with it as with a limit below every length, so each refusal with a
    // body failed as "body limit exceeded".
    impl.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await bhttp::async_read_header(impl.stream, impl.buffer, *impl.parser, net::redirect_error(use_awaitable, ec));
  }
  if (ec) {
    impl.close();
    co_return make_error(describe_error(ec));
  }

  const auto& head = impl.parser->get();
  ClientResponse out;
  out.status = head.result_int();
  out.reason = std::string(head.reason());
  for (const auto& field : head) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  if (out.status >= 200 && out.status < 300) {
    // Without this the deadline for the head would also end a healthy stream.
    impl.stream.expires_never();
    co_return out;
  }
  // A refusal is short: read it whole within what is left of the deadline, then let go.
  while (out.body.size() < refusal_limit) {
    auto reading = impl.piece_of_body();
    auto piece = co_await std::move(reading);
    // piece_of_body() has already closed the connection here; the caller gets the error and not
    // the status.
    if (!piece) co_return std::move(piece).take_error();
    if (!*piece) break;
    out.body += **piece;
  }
  // The last piece may overshoot: 60000 bytes plus a piece of 16384 make 76384, cut to 65536 under
  // the default limit.
  if (out.body.size() > refusal_limit) out.body.resize(refusal_limit);
  impl.close();
  co_return out;
}

awaitable<Result<std::optional<std::string>>> StreamingGet::read_some(std::chrono::milliseconds idle_limit) {
  Impl& impl = *impl_;
  // Set once before the loop, so pieces that held only chunk framing do not extend the wait.
  impl.stream.expires_after(idle_limit);
  for (;;) {
    auto reading = impl.piece_of_body();
    auto piece = co_await std::move(reading);
    // An error, the end of the body and a piece with bytes all return; an empty piece reads again.
    if (!piece || !*piece || !(*piece)->empty()) {
      if (piece && !*piece) impl.close();
      impl.stream.expires_never();
      co_return piece;
    }
  }
}

}  // namespace morvid::http
