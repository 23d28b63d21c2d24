// Helpers of the pairing tests: running the independent Python peers and finding their scripts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace morvid::pairing_test {

inline std::string test_script(const std::string& name) {
  const char* root = std::getenv("MORVID_SOURCE_DIR");
  std::string dir = root ? std::string(root) + "/native/tests/pairing_server" : "native/tests/pairing_server";
  return dir + "/" + name;
}

// Runs a shell command line and returns its standard output; exit_code receives its status.
inline std::string run_capture(const std::string& command, int* exit_code = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (exit_code) *exit_code = -1;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (exit_code) *exit_code = status;
  return out;
}

}  // namespace morvid::pairing_test
