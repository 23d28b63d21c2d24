#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "lib/log_facility.h"
#include "lib/setup_app.h"
#include "lib/shared_state.h"
#include "tray/tray.h"

namespace morvid::lib {

namespace {

[[noreturn]] void fatal(std::string_view message) {
  log::print_stderr(message);
  std::fflush(nullptr);
  std::_Exit(kFatalExitCode);
}

struct ContextJob {
  const std::function<config::AppContext()>* build;
  std::optional<config::AppContext> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "morvid-context");
  try {
    job->result = (*job->build)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// The log plug-in's one destination: the file in the application's logs folder.
Status install_log_file(shell::AppHandle& app) {
  auto dir = app.app_log_dir();
  if (!dir) return std::move(dir).take_error();
  LogFacilityOptions options;
  options.dir = *dir;
  auto file = install_log_facility(options);
  if (!file) return std::move(file).take_error();
  return {};
}

shell::Plugin plugin_named(std::string_view name) { return shell::Plugin{std::string(name), {}, {}}; }

}  // namespace

Result<config::AppContext> build_context_on_thread(const std::function<config::AppContext()>& build) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return make_error(std::string(kContextThreadFailed));
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, kContextThreadStackSize) == 0 &&
                       pthread_create(&thread, &attr, context_thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return make_error(std::string(kContextThreadFailed));
  pthread_join(thread, nullptr);
  if (!job.result) return make_error(std::string(kContextBuildFailed));
  return std::move(*job.result);
}

void on_window_event(shell::AppHandle& app, shell::RunEvent& event) {
  if (event.kind == shell::RunEvent::Kind::CloseRequested &&
      tray::on_close_requested(app, event.window_label)) {
    event.prevent_close = true;
  }
  // The loop has ended and the windows still exist: the background work ends first.
  if (event.kind == shell::RunEvent::Kind::Exit) stop_for_exit(app);
}

int run_app(shell::DesktopShell& shell) { return run_app(shell, config::build_app_context); }

int run_app(shell::DesktopShell& shell, const std::function<config::AppContext()>& build_context) {
  shell::AppHandle& app = shell.app();

  // 1-2. The plug-ins, in this order.
  shell.plugin(shell::Plugin{std::string(shell::kPluginSingleInstance), {},
                             [](shell::AppHandle& a, const std::vector<std::string>&, const std::string&) {
                               tray::on_second_instance(a);
                             }});
  shell.plugin(plugin_named(shell::kPluginOpener));
  shell.plugin(plugin_named(shell::kPluginFs));
  shell.plugin(plugin_named(shell::kPluginPersistedScope));
  shell.plugin(plugin_named(shell::kPluginDialog));
  shell.plugin(plugin_named(shell::kPluginAutostart));
  shell.plugin(plugin_named(shell::kPluginNotification));
  shell.plugin(plugin_named(shell::kPluginUpdater));
  shell.plugin(shell::Plugin{std::string(shell::kPluginLog), install_log_file, {}});

  // 3. The shared records; a type registered twice is fatal and named.
  try {
    register_shared_state(app.states());
  } catch (const std::logic_error& e) {
    fatal(e.what());
  }

  // 4. The command dispatcher, kept alive by the handler the shell holds.
  auto dispatcher = std::make_shared<const Dispatcher>(make_dispatcher());
  shell.invoke_handler([dispatcher](shell::AppHandle& a, shell::InvokeRequest request) {
    Invocation call;
    call.name = std::move(request.command);
    call.payload = std::move(request.args);
    call.window = request.window;
    call.respond = std::move(request.respond);
    dispatcher->invoke(a, std::move(call));
  });

  // 5. The setup hook; its error stops the application.
  shell.setup([](shell::AppHandle& a) {
    if (auto status = setup_app(a); !status) fatal(std::string(kSetupFailedPrefix) + status.error());
  });

  // 6. The compiled context, on its own thread.
  auto context = build_context_on_thread(build_context);
  if (!context) fatal(context.error());

  // 7. The application.
  if (auto built = shell.build(*context); !built) fatal(std::string(kBuildFailedPrefix) + built.error());

  // 8. The event loop, for the rest of the process's life.
  return shell.run(on_window_event);
}

void run(shell::DesktopShell& shell) {
  const int code = run_app(shell);
  // Threads of the modules may still hold the application; the process ends without unwinding.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace morvid::lib
