// The contract between the web UI and the native side: the command table's shapes, the typed
// arguments a body receives, and how bodies are bound to names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace morvid::shell {
class AppHandle;
class StateRegistry;
class Window;
}  // namespace morvid::shell

namespace morvid::lib {

// AnyJson takes whatever JSON value the key holds, null included (the rows of lan_sync_push).
// ManagedState is not read from the call: it is a shared record the body needs, taken from the
// application's managed state (the tray status record of update_tray_state).
enum class ArgType { Text, Boolean, U16, U32, U64, I64, AnyJson, SchemaVersionMap, TrayState, ManagedState };
enum class Mode { Now, Task };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool required;
  // For ManagedState only: whether the record is registered.
  bool (*is_managed)(shell::StateRegistry&) = nullptr;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Mode mode;
};

// The fixed table of every native command, in the order the web UI contract lists them.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Arguments after they were taken: each present key holds a JSON value of its declared type.
class CommandArgs {
 public:
  void set(std::string_view key, nlohmann::json value) { values_[std::string(key)] = std::move(value); }
  bool has(std::string_view key) const { return values_.count(std::string(key)) != 0; }
  const nlohmann::json* get(std::string_view key) const {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? nullptr : &it->second;
  }
  std::string text(std::string_view key) const { return at(key).get<std::string>(); }
  std::optional<std::string> opt_text(std::string_view key) const { return opt<std::string>(key); }
  bool boolean(std::string_view key) const { return at(key).get<bool>(); }
  std::optional<bool> opt_boolean(std::string_view key) const { return opt<bool>(key); }
  std::uint64_t u64(std::string_view key) const { return at(key).get<std::uint64_t>(); }
  std::optional<std::uint64_t> opt_u64(std::string_view key) const { return opt<std::uint64_t>(key); }
  std::int64_t i64(std::string_view key) const { return at(key).get<std::int64_t>(); }
  const nlohmann::json& json(std::string_view key) const { return at(key); }

 private:
  const nlohmann::json& at(std::string_view key) const { return values_.at(std::string(key)); }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    return v->get<T>();
  }
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

// What a body may use besides its arguments.
struct CommandContext {
  shell::AppHandle& app;
  shell::Window* window;  // the calling window; may be null outside a web view
};

// A JSON value on success, the command's error text on failure. The value keeps the member order
// it was built with (the answers whose members stand in a fixed order are built as ordered_json);
// a plain json value, whose members are sorted, is taken as it is.
class CommandOutput : public Result<nlohmann::ordered_json> {
 public:
  using Result<nlohmann::ordered_json>::Result;
  CommandOutput(const nlohmann::json& value) : Result(nlohmann::ordered_json(value)) {}
  CommandOutput(Result<nlohmann::json> result)
      : Result(result ? Result<nlohmann::ordered_json>(nlohmann::ordered_json(*result))
                      : Result<nlohmann::ordered_json>(std::move(result).take_error())) {}
  CommandOutput(Result<nlohmann::ordered_json> result) : Result(std::move(result)) {}
  // For callers that read members, not their order.
  operator Result<nlohmann::json>() const {
    if (!ok()) return make_error(error());
    return nlohmann::json(value());
  }
};
using Responder = std::function<void(CommandOutput)>;

struct Invocation {
  std::string name;
  // A JSON value (normally an object of camelCase keys) or a raw byte payload.
  std::variant<nlohmann::json, std::vector<std::uint8_t>> payload = nlohmann::json::object();
  shell::Window* window = nullptr;
  Responder respond;
};

}  // namespace morvid::lib
