/*
 * Downloads a URL over HTTP or HTTPS by running a coroutine to its end on a private event loop,
 * one loop and one connection per address tried. The blocking entry point parses the current
 * address, lets the coroutine connect and exchange a single request, then reads the outcome: a
 * final status, or a further address to try. Plain and TLS connections share the same exchange
 * code, which hands body pieces to the caller's handlers as they arrive. The text variant is the
 * same download with handlers that append to a string.
 */
#include "common/http/download.h"

#include <fcntl.h>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>

#include "common/http/beast_util.h"

namespace morvid::http {

namespace ssl = boost::asio::ssl;

namespace {

// An address split into what the connection and the request line need. The port is kept as text
// because the resolver takes it that way, and parse_url fills it in even when the address names
// none.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<Url> parse_url(std::string_view text) {
  Url url;
  std::string_view rest;
  if (text.starts_with("https://")) {
    url.tls = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return make_error("not an http or https address: " + std::string(text));
  }
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!url.target.empty() && url.target.front() != '/') url.target = "/" + url.target;
  if (const auto hash = url.target.find('#'); hash != std::string::npos) url.target.resize(hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return make_error("not a usable address: " + std::string(text));
  }
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    url.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    unsigned port = 0;
    auto r = std::from_chars(url.port.data(), url.port.data() + url.port.size(), port);
    // from_chars stops at the first character that is no digit, so the end pointer must be
    // compared as well: "80x" parses as 80 but is refused here. An empty port, 0 and 65536 are
    // refused too.
    if (r.ec != std::errc() || r.ptr != url.port.data() + url.port.size() || port == 0 || port > 65535) {
      return make_error("not a usable address: " + std::string(text));
    }
  } else {
    url.port = url.tls ? "443" : "80";
  }
  url.host = std::string(authority);
  // Host and target are written into the request head, where a space or a line break would end the
  // field early. The unsigned type keeps bytes above 0x7f from comparing as negative and being
  // refused.
  for (unsigned char c : url.host + url.target) {
    if (c <= 0x20 || c == 0x7f) return make_error("not a usable address: " + std::string(text));
  }
  return url;
}

// A Location header against the address it came from.
std::string resolve_location(const Url& from, std::string_view location) {
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  // The port is written out even when it is the scheme's default; parse_url reads it back on the
  // next hop.
  std::string base = std::string(from.tls ? "https://" : "http://") + from.host + ":" + from.port;
  if (location.starts_with("/")) return base + std::string(location);
  // A relative location replaces what follows the last slash: "c" against the target "/a/b" gives
  // "/a/c".
  const auto slash = from.target.rfind('/');
  return base + from.target.substr(0, slash + 1) + std::string(location);
}

// What one hop led to. A set redirect means the caller should go on to that address and ignore
// status; otherwise status is the final result.
struct Outcome {
  Status status;
  std::optional<std::string> redirect;
};

// Sends the request and reads the reply over a stream that is already connected. The stream may be
// the TLS layer, while deadlines can be set only on the TCP layer beneath it, so that layer is
// passed separately. The reference parameters must stay alive until the coroutine ends, which
// holds because its callers await it.
template <class Stream>
awaitable<Outcome> exchange(Stream& stream, beast::tcp_stream& tcp, const Url& url, const DownloadOptions& options,
                            const DownloadHandlers& handlers, std::string_view text) {
  beast::error_code ec;
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, url.target, 11};
  request.set(bhttp::field::host, url.host);
  request.set(bhttp::field::user_agent, options.user_agent);
  request.set(bhttp::field::accept, "*/*");
  // Each hop uses a connection of its own, so the server is told not to keep it open.
  request.set(bhttp::field::connection, "close");
  tcp.expires_after(options.idle_timeout);
  co_await bhttp::async_write(stream, request, net::redirect_error(use_awaitable, ec));
  if (ec) co_return Outcome{make_error("failed to download " + std::string(text) + ": " + describe_error(ec)), {}};

  beast::flat_buffer buffer;
  // With buffer_body the parser stores no body itself but writes into memory supplied before each
  // read, which keeps the memory used constant whatever the size of the file.
  bhttp::response_parser<bhttp::buffer_body> parser;
  // The parser enforces this limit while reading, so it also covers a reply that announces no
  // length.
  parser.body_limit(options.max_bytes);
  tcp.expires_after(options.idle_timeout);
  co_await bhttp::async_read_header(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
  if (ec) co_return Outcome{make_error("failed to download " + std::string(text) + ": " + describe_error(ec)), {}};
  const unsigned status = parser.get().result_int();
  // Redirects are answered before any handler is called, so handlers see only the final reply, and
  // the redirect's own body is left unread.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    auto location = parser.get()[bhttp::field::location];
    if (location.empty()) co_return Outcome{make_error("HTTP " + std::to_string(status) + " without a Location"), {}};
    co_return Outcome{{}, resolve_location(url, std::string_view(location.data(), location.size()))};
  }
  if (status != 200) co_return Outcome{make_error("HTTP " + std::to_string(status) + " from " + std::string(text)), {}};
  std::optional<std::uint64_t> length;
  if (auto l = parser.content_length()) length = *l;
  if (length && *length > options.max_bytes) {
    co_return Outcome{make_error("the download is larger than " + std::to_string(options.max_bytes) + " bytes"), {}};
  }
  if (handlers.started) handlers.started(length);
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    // The deadline is renewed for each read, so it limits a stall and not the total time: a slow
    // download may run on as long as bytes keep arriving.
    tcp.expires_after(options.idle_timeout);
    co_await bhttp::async_read(stream, buffer, parser, net::redirect_error(use_awaitable, ec));
    // need_buffer reports that the chunk is full while more body follows. That is the normal case
    // for a large file, so it is cleared before the error check.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return Outcome{make_error("failed to download " + std::string(text) + ": " + describe_error(ec)), {}};
    // The parser lowers size to the space left over. If 1000 bytes came, size is 64536 and got is
    // 65536 - 64536 = 1000.
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (got > 0 && handlers.chunk) {
      // The span points into chunk, which the next pass overwrites, so a handler must use or copy
      // the bytes before it returns.
      if (auto s = handlers.chunk({chunk.data(), got}); !s) co_return Outcome{std::move(s), {}};
    }
  }
  co_return Outcome{{}, {}};
}

// Resolves the host, connects, adds TLS if asked and runs one exchange. Failures up to that point
// read "failed to reach", later transport failures "failed to download".
awaitable<Outcome> fetch_once(const Url& url, const DownloadOptions& options, const DownloadHandlers& handlers,
                              std::string_view text) {
  auto executor = co_await net::this_coro::executor;
  beast::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, net::redirect_error(use_awaitable, ec));
  if (ec) co_return Outcome{make_error("failed to reach " + url.host + ": " + describe_error(ec)), {}};
  if (!url.tls) {
    beast::tcp_stream stream(executor);
    stream.expires_after(options.connect_timeout);
    co_await stream.async_connect(endpoints, net::redirect_error(use_awaitable, ec));
    if (ec) co_return Outcome{make_error("failed to reach " + url.host + ": " + describe_error(ec)), {}};
    (void)::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);  // no socket reaches a program this one starts
    co_return co_await exchange(stream, stream, url, options, handlers, text);
  }
  // Declared before the stream so that it is destroyed after it.
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // Names the host in the handshake, so that a server with several sites on one address can choose
  // the matching certificate. It must be set before the handshake starts.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Outcome{make_error("failed to reach " + url.host + ": bad host name"), {}};
  }
  // verify_peer alone checks only the certificate chain; this callback adds the check that the
  // certificate belongs to this host.
  stream.set_verify_callback(ssl::host_name_verification(url.host));
  // Set once for both steps below, so connecting and the TLS handshake share a single
  // connect_timeout.
  beast::get_lowest_layer(stream).expires_after(options.connect_timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, net::redirect_error(use_awaitable, ec));
  if (!ec) (void)::fcntl(beast::get_lowest_layer(stream).socket().native_handle(), F_SETFD, FD_CLOEXEC);  // no socket reaches a program this one starts
  if (!ec) co_await stream.async_handshake(ssl::stream_base::client, net::redirect_error(use_awaitable, ec));
  if (ec) co_return Outcome{make_error("failed to reach " + url.host + ": " + describe_error(ec)), {}};
  co_return co_await exchange(stream, beast::get_lowest_layer(stream), url, options, handlers, text);
}

}  // namespace

// Follows redirects in a loop. The first request counts as hop 0, so a max_redirects of 5 allows
// up to six requests.
Status download(std::string_view url_text, const DownloadOptions& options, const DownloadHandlers& handlers) {
  std::string current(url_text);
  for (int hop = 0; hop <= options.max_redirects; ++hop) {
    auto url = parse_url(current);
    if (!url) return std::move(url).take_error();
    net::io_context io;
    // Stands as the result if the coroutine ends by an exception, which detached drops.
    Outcome outcome{make_error("the download did not finish"), {}};
    net::co_spawn(
        io, [&]() -> awaitable<void> { outcome = co_await fetch_once(*url, options, handlers, current); },
        net::detached);
    // Returns once the coroutine has finished, which is why the lambda may capture the loop's
    // locals by reference.
    io.run();
    if (!outcome.redirect) return outcome.status;
    // An HTTPS address is never followed to a plain one.
    if (url->tls && !outcome.redirect->starts_with("https://")) {
      return make_error("refused a redirect from HTTPS to " + *outcome.redirect);
    }
    current = *outcome.redirect;
  }
  return make_error("too many redirects for " + std::string(url_text));
}

// Holds the whole body in memory, bounded by max_bytes. On an error the part already received is
// dropped.
Result<std::string> download_text(std::string_view url, const DownloadOptions& options) {
  std::string body;
  DownloadHandlers handlers;
  handlers.started = [&](std::optional<std::uint64_t>) { body.clear(); };
  handlers.chunk = [&](std::span<const std::uint8_t> chunk) -> Status {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return {};
  };
  if (auto s = download(url, options, handlers); !s) return std::move(s).take_error();
  return body;
}

}  // namespace morvid::http
