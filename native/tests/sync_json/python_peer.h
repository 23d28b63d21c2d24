// Runs one of the reference scripts of this folder under Debian's python3: lines in, lines out.
#pragma once

#include <string>
#include <vector>

namespace morvid::sync_json_test {

std::vector<std::string> run_python_peer(const std::string& script,
                                         const std::vector<std::string>& lines);
std::string hex_to_bytes(const std::string& hex);

}  // namespace morvid::sync_json_test
