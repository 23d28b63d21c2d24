/*
 * Hands lines to a python3 script through two temporary files and returns the lines it wrote, with
 * the process id in both names to keep test processes running side by side apart.
 */
#include "python_peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/hex.h"

namespace morvid::sync_json_test {

std::vector<std::string> run_python_peer(const std::string& script,
                                         const std::vector<std::string>& lines) {
  std::string dir = ::testing::TempDir();
  std::string in = dir + "sync_json_peer_in_" + std::to_string(::getpid());
  std::string out = dir + "sync_json_peer_out_" + std::to_string(::getpid());
  {
    // The enclosing block closes this stream, which flushes it before the script opens the file.
    std::ofstream f(in, std::ios::binary);
    for (const auto& line : lines) f << line << '\n';
  }
  std::string cmd = "/usr/bin/python3 " + std::string(SYNC_JSON_TEST_DIR) + "/" + script + " '" +
                    in + "' '" + out + "'";
  int rc = std::system(cmd.c_str());
  // This check does not stop the caller, which must test the number of lines before indexing them.
  EXPECT_EQ(rc, 0) << cmd;
  std::vector<std::string> result;
  std::ifstream f(out, std::ios::binary);
  for (std::string line; std::getline(f, line);) result.push_back(line);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return result;
}

std::string hex_to_bytes(const std::string& hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return "<bad hex>";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace morvid::sync_json_test
