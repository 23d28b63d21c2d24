// dispatch_command: finds a command of the table by its exact name, takes its arguments by the
// table's rules, and runs the body at once (mode now) or as a task on the shared runtime.
#pragma once

#include <map>
#include <string>

#include "lib/command_task.h"

namespace morvid::lib {

class Dispatcher {
 public:
  // Bodies are bound by name; a name outside the table is a programming error.
  void bind_now(std::string_view name, NowBody body);
  void bind_task(std::string_view name, TaskBody body);

  // True when the name is in the table (the call is then settled by the dispatcher or the body);
  // false otherwise, and the caller answers "Command <name> not found".
  bool dispatch_command(shell::AppHandle& app, Invocation call) const;

  // Dispatches, and answers unknown names the way the bridge does.
  void invoke(shell::AppHandle& app, Invocation call) const;

 private:
  std::map<std::string, NowBody, std::less<>> now_;
  std::map<std::string, TaskBody, std::less<>> task_;
};

// Takes every argument of spec from the payload, in the listed order; the first that cannot be
// taken gives its "invalid args" text. Shared records (ManagedState) are looked up in states; the
// overload without a registry finds none of them.
Result<CommandArgs> take_arguments(const CommandSpec& spec,
                                   const std::variant<nlohmann::json, std::vector<std::uint8_t>>& payload);
Result<CommandArgs> take_arguments(const CommandSpec& spec,
                                   const std::variant<nlohmann::json, std::vector<std::uint8_t>>& payload,
                                   shell::StateRegistry* states);

std::string command_not_found(std::string_view name);

// Every command of the table bound to its module's body; commands whose module is not built
// yet answer "not implemented: <command>".
Dispatcher make_dispatcher();

}  // namespace morvid::lib
