// How the HTTP layer words an error: the system's text of an error number, and a transport
// error's text. The server, the client and the downloads all word theirs so; a leaf of the layer.
#pragma once

#include <boost/beast/core/error.hpp>

#include <string>

namespace morvid::http {

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int code);

// The system's description with " (os error N)" for operating-system errors, "operation timed
// out" for a deadline, the library's own text otherwise.
std::string describe_error(const boost::beast::error_code& ec);

}  // namespace morvid::http
