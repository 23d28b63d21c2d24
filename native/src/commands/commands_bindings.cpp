#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "commands/backup_hash.h"
#include "commands/clinic_id.h"
#include "commands/commands.h"
#include "commands/disk.h"
#include "commands/pending_migration.h"
#include "commands/system_commands.h"
#include "config/app_config.h"
#include "lib/dispatcher.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"

namespace morvid::commands {

namespace asio = boost::asio;
using lib::CommandArgs;
using lib::CommandContext;
using lib::CommandOutput;
using nlohmann::json;

namespace {

CommandOutput from_status(Status s) {
  if (!s) return std::move(s).take_error();
  return json(nullptr);
}

// Runs fn on the blocking pool and resumes the task on its own executor with the result.
asio::awaitable<CommandOutput> on_blocking_pool(shell::Runtime& runtime, std::function<CommandOutput()> fn) {
  auto home = co_await asio::this_coro::executor;
  std::optional<CommandOutput> out = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                                   void(std::optional<CommandOutput>)>(
      [&runtime, home](auto handler, std::function<CommandOutput()> work) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        asio::post(runtime.blocking(), [h, home, work = std::move(work)] {
          std::optional<CommandOutput> value(work());
          asio::post(home, [h, value = std::move(value)]() mutable { std::move(*h)(std::move(value)); });
        });
      },
      asio::use_awaitable, std::move(fn));
  co_return std::move(*out);
}

// Hashing a large backup takes seconds of disk reads; it runs on the blocking pool so the
// runtime's workers stay free for network tasks.
asio::awaitable<CommandOutput> sha256_file_task(CommandArgs args, CommandContext ctx) {
  // Named locals, not temporaries, across the suspension: GCC 12 destroys some temporaries of a
  // co_await full-expression twice.
  std::function<CommandOutput()> work = [path = args.text("path")]() -> CommandOutput {
    auto digest = sha256_file(path);
    if (!digest) return std::move(digest).take_error();
    return json(*digest);
  };
  CommandOutput out = co_await on_blocking_pool(ctx.app.runtime(), std::move(work));
  co_return out;
}

asio::awaitable<CommandOutput> get_free_disk_space_task(CommandArgs, CommandContext ctx) {
  co_return json(get_free_disk_space(ctx.app));
}

CommandOutput read_marker(const CommandArgs&, CommandContext& ctx) {
  auto dir = ctx.app.app_data_dir();
  if (!dir) return std::move(dir).take_error();
  return read_pending_migration_marker(*dir);
}

CommandOutput delete_marker(const CommandArgs& args, CommandContext& ctx) {
  const std::string from_version = args.text("fromVersion");
  // The name rule is checked before the directory is even resolved.
  if (!parse_pending_migration_marker(std::string(kPendingMigrationPrefix) + from_version)) {
    return make_error(invalid_from_version(from_version));
  }
  auto dir = ctx.app.app_data_dir();
  if (!dir) return std::move(dir).take_error();
  return from_status(delete_pending_migration_marker(*dir, from_version));
}

}  // namespace

void bind_commands_commands(lib::Dispatcher& d) {
  d.bind_task("sha256_file", sha256_file_task);
  d.bind_task("get_free_disk_space", get_free_disk_space_task);
  d.bind_now("get_hostname", [](const CommandArgs&, CommandContext&) -> CommandOutput { return json(get_hostname()); });
  d.bind_now("print_webview", [](const CommandArgs&, CommandContext& ctx) { return from_status(print_webview(ctx.window)); });
  d.bind_now("restart_after_update", [](const CommandArgs&, CommandContext& ctx) -> CommandOutput {
    restart_after_update(ctx.app, config::Identity{}.version);
    return json(nullptr);
  });
  d.bind_now("generate_clinic_id_command",
             [](const CommandArgs&, CommandContext&) -> CommandOutput { return json(generate_clinic_id()); });
  d.bind_now("read_pending_migration_marker", read_marker);
  d.bind_now("delete_pending_migration_marker", delete_marker);
}

}  // namespace morvid::commands
