/*
 * Gives errno values and error codes one common wording.
 */
#include "commands/os_error.h"

#include <cstring>

namespace morvid::commands {

std::string os_error_text(int code) {
  char buf[256];
  const char* message = ::strerror_r(code, buf, sizeof buf);  // the GNU form returns the text
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // On Linux both categories carry errno numbers; a number from another category is not an OS
  // error, so its message stands alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace morvid::commands
