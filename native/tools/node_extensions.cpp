#include "tools/node_extensions.h"

#include <string>

namespace morvid::tools {

Result<std::unique_ptr<NodeExtensions>> start_node_extensions(shell::HeadlessApp&, const lib::Dispatcher&,
                                                              int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    return make_error(std::string("unknown serve option: ") + argv[i]);
  }
  return std::unique_ptr<NodeExtensions>();
}

}  // namespace morvid::tools
