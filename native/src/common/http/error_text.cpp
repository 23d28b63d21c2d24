/*
 * Turns error codes into the text shown to users of the layer, choosing the wording by the code's
 * category; on Linux, system error 111 gives "Connection refused (os error 111)".
 */
#include "common/http/error_text.h"

#include <cstring>

namespace morvid::http {

std::string os_error_text(int code) {
  char buf[256];
  const char* message = ::strerror_r(code, buf, sizeof buf);  // the GNU form returns the text
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string describe_error(const boost::beast::error_code& ec) {
  if (ec == boost::beast::error::timeout) return "operation timed out";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace morvid::http
