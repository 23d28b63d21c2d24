#include "lib/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>
#include <stdexcept>

#include "shell/app_handle.h"
#include "shell/runtime.h"

namespace morvid::lib {

using nlohmann::json;

namespace {

// The reader's description of the value that was found, as in "invalid type: string \"x\"".
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      std::string s = v.dump();
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case json::value_t::string: return "string " + json(v.get<std::string>()).dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string expected_name(ArgType t) {
  switch (t) {
    case ArgType::Text: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I64: return "i64";
    case ArgType::JsonList: return "a sequence";
    case ArgType::SchemaVersionMap: return "a map";
    case ArgType::TrayState: return "variant identifier";
  }
  return "a value";
}

constexpr const char* kTrayStates[] = {"synced", "syncing", "noDevices", "disabled", "conflict", "backupOverdue"};

Result<json> integer_in_range(const json& v, ArgType t, std::int64_t lo, std::uint64_t hi) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return make_error("invalid value: integer `" + std::to_string(u) + "`, expected " + expected_name(t));
    return json(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < lo || (i >= 0 && static_cast<std::uint64_t>(i) > hi)) {
      return make_error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected_name(t));
    }
    return i >= 0 ? json(static_cast<std::uint64_t>(i)) : json(i);
  }
  return make_error("invalid type: " + unexpected(v) + ", expected " + expected_name(t));
}

Result<json> convert(const json& v, ArgType t) {
  switch (t) {
    case ArgType::Text:
      if (v.is_string()) return v;
      break;
    case ArgType::Boolean:
      if (v.is_boolean()) return v;
      break;
    case ArgType::U16: return integer_in_range(v, t, 0, 65535);
    case ArgType::U32: return integer_in_range(v, t, 0, 4294967295ULL);
    case ArgType::U64: return integer_in_range(v, t, 0, std::numeric_limits<std::uint64_t>::max());
    case ArgType::I64:
      return integer_in_range(v, t, std::numeric_limits<std::int64_t>::min(),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case ArgType::JsonList:
      if (v.is_array()) return v;
      break;
    case ArgType::SchemaVersionMap: {
      if (!v.is_object()) break;
      json out = json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto n = integer_in_range(it.value(), ArgType::U32, 0, 4294967295ULL);
        if (!n) return n;
        out[it.key()] = *n;
      }
      return out;
    }
    case ArgType::TrayState: {
      if (!v.is_string()) break;
      const auto s = v.get<std::string>();
      for (const char* name : kTrayStates) {
        if (s == name) return v;
      }
      std::string list;
      for (const char* name : kTrayStates) {
        if (!list.empty()) list += ", ";
        list += std::string("`") + name + "`";
      }
      return make_error("unknown variant `" + s + "`, expected one of " + list);
    }
  }
  return make_error("invalid type: " + unexpected(v) + ", expected " + expected_name(t));
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<CommandArgs> take_arguments(const CommandSpec& spec,
                                   const std::variant<json, std::vector<std::uint8_t>>& payload) {
  CommandArgs args;
  const std::string command(spec.name);
  for (const ArgSpec& a : spec.args) {
    const std::string key(a.key);
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
      return make_error(prefix + "command " + command + " expected a value for key " + key +
                        " but the IPC call used a bytes payload");
    }
    const json& obj = std::get<json>(payload);
    const json* value = nullptr;
    if (obj.is_object()) {
      auto it = obj.find(key);
      if (it != obj.end()) value = &*it;
    }
    if (value == nullptr || (value->is_null() && !a.required)) {
      if (a.required) return make_error(prefix + "command " + command + " missing required key " + key);
      continue;
    }
    auto converted = convert(*value, a.type);
    if (!converted) return make_error(prefix + converted.error());
    args.set(a.key, std::move(*converted));
  }
  return args;
}

void Dispatcher::bind_now(std::string_view name, NowBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->mode != Mode::Now) throw std::logic_error("not a command of mode now: " + std::string(name));
  now_[std::string(name)] = std::move(body);
}

void Dispatcher::bind_task(std::string_view name, TaskBody body) {
  const CommandSpec* spec = find_command(name);
  if (!spec || spec->mode != Mode::Task) throw std::logic_error("not a command of mode task: " + std::string(name));
  task_[std::string(name)] = std::move(body);
}

bool Dispatcher::dispatch_command(shell::AppHandle& app, Invocation call) const {
  const CommandSpec* spec = find_command(call.name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Now) {
    auto args = take_arguments(*spec, call.payload);
    if (!args) {
      call.respond(std::move(args).take_error());
      return true;
    }
    auto it = now_.find(call.name);
    if (it == now_.end()) {
      call.respond(make_error("not implemented: " + call.name));
      return true;
    }
    CommandContext ctx{app, call.window};
    call.respond(it->second(*args, ctx));
    return true;
  }
  auto it = task_.find(call.name);
  const TaskBody* body = it == task_.end() ? nullptr : &it->second;
  boost::asio::co_spawn(
      app.runtime().io(),
      [spec, body, &app, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
        auto args = take_arguments(*spec, call.payload);
        if (!args) {
          call.respond(std::move(args).take_error());
          co_return;
        }
        if (body == nullptr) {
          call.respond(make_error("not implemented: " + call.name));
          co_return;
        }
        CommandContext ctx{app, call.window};
        CommandOutput out = co_await (*body)(std::move(*args), ctx);
        call.respond(std::move(out));
      },
      boost::asio::detached);
  return true;
}

void Dispatcher::invoke(shell::AppHandle& app, Invocation call) const {
  Responder respond = call.respond;
  std::string name = call.name;
  if (!dispatch_command(app, std::move(call))) respond(make_error(command_not_found(name)));
}

}  // namespace morvid::lib
