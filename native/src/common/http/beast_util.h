// Inside the HTTP layer only: how transport errors are worded.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <string>

namespace morvid::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

// The system's description with " (os error N)" for operating-system errors, "operation timed
// out" for a deadline, the library's own text otherwise.
std::string describe_error(const boost::beast::error_code& ec);

struct Endpoint;
// Connects stream to the endpoint (a dotted IPv4 address at once, a host name through the
// resolver), within the stream's deadline; the socket is then close-on-exec.
awaitable<beast::error_code> connect_endpoint(beast::tcp_stream& stream, const Endpoint& endpoint);

}  // namespace morvid::http
