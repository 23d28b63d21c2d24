/*
 * Checks a call's JSON payload against the command table, runs the body bound to the name and
 * passes its value or error text to the call's responder. Both modes go through take_arguments,
 * which converts one argument at a time and stops at the first failure. Bodies of mode now run
 * inside dispatch_command, while task bodies run in a coroutine on the application's runtime and
 * may answer after it has returned. The two body maps have no lock, so binding must be finished
 * before calls can arrive from other threads.
 */
#include "lib/dispatcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include "common/json_describe.h"
#include "common/log.h"

#include "shell/app_handle.h"
#include "shell/runtime.h"
#include "tray/tray_state.h"

namespace morvid::lib {

using nlohmann::json;
// The strict reader of common/ words every mismatch the same way wherever JSON is read.
namespace reader = morvid::json;

namespace {

// The reader's description of the value that was found, as in "invalid type: string \"x\"".
std::string unexpected(const json& v) {
  // Filled in by the three number cases, which differ only in the member that matches the kind.
  reader::Number n;
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      n.kind = reader::Number::Kind::Signed;
      n.i = v.get<std::int64_t>();
      return reader::describe_number(n);
    case json::value_t::number_unsigned:
      n.kind = reader::Number::Kind::Unsigned;
      n.u = v.get<std::uint64_t>();
      return reader::describe_number(n);
    case json::value_t::number_float:
      n.kind = reader::Number::Kind::Float;
      n.f = v.get<double>();
      return reader::describe_number(n);
    case json::value_t::string: return reader::describe_string(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    // Left for JSON kinds without a wording of their own, such as binary values.
    default: return "value";
  }
}

// Gives the second half of a mismatch text, as in "invalid type: null, expected a string".
std::string expected_name(ArgType t) {
  switch (t) {
    case ArgType::Text: return "a string";
    case ArgType::Boolean: return "a boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::I64: return "i64";
    case ArgType::AnyJson: return "a value";
    case ArgType::SchemaVersionMap: return "a map";
    case ArgType::TrayState: return "a string";
    case ArgType::ManagedState: return "a managed record";
  }
  return "a value";
}

// Accepts whole numbers from lo to hi. The bounds have different types so that one function can
// cover both the lowest I64 and the highest U64. A number out of range gives "invalid value",
// anything else "invalid type"; a float such as 3.0 is refused even though it is whole.
Result<json> integer_in_range(const json& v, ArgType t, std::int64_t lo, std::uint64_t hi) {
  // This test must come first, because is_number_integer() is also true for unsigned values and
  // reading a large one as int64 would change it. For U16, 70000 is above 65535 and ends here with
  // "invalid value: integer `70000`, expected u16".
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > hi) return make_error("invalid value: integer `" + std::to_string(u) + "`, expected " + expected_name(t));
    return json(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The cast is made only once i is known not to be negative; otherwise -1 would turn into a
    // huge unsigned number.
    if (i < lo || (i >= 0 && static_cast<std::uint64_t>(i) > hi)) {
      return make_error("invalid value: integer `" + std::to_string(i) + "`, expected " + expected_name(t));
    }
    // Values that are not negative are stored as unsigned, so the same number has one form however
    // the JSON was built.
    return i >= 0 ? json(static_cast<std::uint64_t>(i)) : json(i);
  }
  return make_error("invalid type: " + unexpected(v) + ", expected " + expected_name(t));
}

// A case that breaks out of the switch ends in the shared "invalid type" text below, while a
// return carries either the accepted value or a more exact error.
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
      // The upper bound is 9223372036854775807, so an unsigned 9223372036854775808 is refused
      // rather than wrapped to a negative number.
      return integer_in_range(v, t, std::numeric_limits<std::int64_t>::min(),
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case ArgType::AnyJson: return v;
    // The whole map fails on its first bad value: {"a": 1, "b": -1} gives "invalid value: integer
    // `-1`, expected u32", without naming the key b. An empty object is accepted.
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
      const auto& s = v.get_ref<const std::string&>();
      // A known name is passed on as the original string, not as the parsed state.
      if (tray::parse_tray_state(s)) return v;
      std::string list;
      for (std::string_view name : tray::tray_state_names()) {
        if (!list.empty()) list += ", ";
        list += "`" + std::string(name) + "`";
      }
      return make_error("unknown variant `" + s + "`, expected one of " + list);
    }
    case ArgType::ManagedState: break;
  }
  return make_error("invalid type: " + unexpected(v) + ", expected " + expected_name(t));
}

// A body that throws is a programming error; the call is still settled, with a text that says so.
std::string body_failure(std::string_view command, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    // Rethrowing is how the type behind an exception_ptr is recovered. Something thrown that is
    // not a std::exception keeps the text "unknown exception".
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  log::error("morvid_lib::dispatcher", "command " + std::string(command) + " failed unexpectedly: " + what);
  return "internal error in command " + std::string(command) + ": " + what;
}

}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<CommandArgs> take_arguments(const CommandSpec& spec,
                                   const std::variant<json, std::vector<std::uint8_t>>& payload) {
  return take_arguments(spec, payload, nullptr);
}

// Keys in the payload that the spec doesn't list are ignored, and a command without arguments
// accepts any payload.
Result<CommandArgs> take_arguments(const CommandSpec& spec,
                                   const std::variant<json, std::vector<std::uint8_t>>& payload,
                                   shell::StateRegistry* states) {
  CommandArgs args;
  const std::string command(spec.name);
  for (const ArgSpec& a : spec.args) {
    const std::string key(a.key);
    // Handled before the payload is looked at, so a missing record is reported even when the call
    // sent bytes. Nothing is stored in args for it.
    if (a.type == ArgType::ManagedState) {
      if (states == nullptr || a.is_managed == nullptr || !a.is_managed(*states)) {
        return make_error("state not managed for field `" + key + "` on command `" + command +
                          "`. You must call `.manage()` before using this command");
      }
      continue;
    }
    const std::string prefix = "invalid args `" + key + "` for command `" + command + "`: ";
    if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
      return make_error(prefix + "command " + command + " expected a value for key " + key +
                        " but the IPC call used a bytes payload");
    }
    const json& obj = std::get<json>(payload);
    const json* value = nullptr;
    // A payload that is JSON but not an object leaves value null, so it is treated as if each key
    // were missing.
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
  // Checking the mode here keeps a body out of a map that dispatch_command would never search for
  // that command. Binding the same name again replaces the earlier body.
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
    // Arguments are taken before the body is looked up, so a bad argument is reported even for a
    // command that has no body. The task branch keeps the same order.
    auto args = take_arguments(*spec, call.payload, &app.states());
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
    // Optional, because the output is set either by the body or by the catch block. The responder
    // is called after the try block, so an exception from it can't lead to a second answer.
    std::optional<CommandOutput> out;
    try {
      out.emplace(it->second(*args, ctx));
    } catch (...) {
      out.emplace(make_error(body_failure(call.name, std::current_exception())));
    }
    call.respond(std::move(*out));
    return true;
  }
  auto it = task_.find(call.name);
  // Looked up while call.name is still intact, since call is moved into the coroutine below. The
  // pointer refers to an entry of task_, so the dispatcher must outlive its running tasks, as must
  // app, which is captured by reference.
  const TaskBody* body = it == task_.end() ? nullptr : &it->second;
  boost::asio::co_spawn(
      app.runtime().io(),
      [spec, body, &app, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
        auto args = take_arguments(*spec, call.payload, &app.states());
        if (!args) {
          call.respond(std::move(args).take_error());
          co_return;
        }
        if (body == nullptr) {
          call.respond(make_error("not implemented: " + call.name));
          co_return;
        }
        CommandContext ctx{app, call.window};
        std::optional<CommandOutput> out;
        try {
          // Named values across the suspension: GCC 12 may destroy temporaries of a co_await
          // full-expression twice.
          CommandArgs taken = std::move(*args);
          boost::asio::awaitable<CommandOutput> running = (*body)(std::move(taken), ctx);
          CommandOutput result = co_await std::move(running);
          out.emplace(std::move(result));
        } catch (...) {
          out.emplace(make_error(body_failure(call.name, std::current_exception())));
        }
        call.respond(std::move(*out));
      },
      boost::asio::detached);
  return true;
}

void Dispatcher::invoke(shell::AppHandle& app, Invocation call) const {
  // Both are copied first because call is moved away on the next step and can't be used when
  // dispatch_command returns false.
  Responder respond = call.respond;
  std::string name = call.name;
  if (!dispatch_command(app, std::move(call))) respond(make_error(command_not_found(name)));
}

}  // namespace morvid::lib
