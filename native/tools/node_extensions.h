// Optional services of `morvid-node serve` (for example the test bridge), chosen by flags.
#pragma once

#include <memory>

#include "common/result.h"
#include "lib/dispatcher.h"
#include "shell/headless/headless_app.h"

namespace morvid::tools {

class NodeExtensions {
 public:
  virtual ~NodeExtensions() = default;
};

// Parses the serve options after "serve" and starts what they ask for; unknown flags fail.
Result<std::unique_ptr<NodeExtensions>> start_node_extensions(shell::HeadlessApp& app,
                                                              const lib::Dispatcher& dispatcher,
                                                              int argc, char** argv);

}  // namespace morvid::tools
