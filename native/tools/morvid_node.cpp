// morvid-node: a headless host built from the same modules as the desktop program, for tests
// and the multi-host lab. No windows; events are printed.
//
//   morvid-node invoke <command> '<json-args>'   result JSON on stdout (exit 0) or error on stderr (exit 1)
//   morvid-node serve [--bridge]                 one JSON call per stdin line, one JSON answer per stdout line;
//                                                --bridge also serves the test bridge (tools/bridge_server.h)
//
// The application data directory comes from XDG_DATA_HOME, so several hosts keep apart.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "common/log.h"
#include "lib/dispatcher.h"
#include "lib/log_facility.h"
#include "lib/shared_state.h"
#include "shell/headless/headless_app.h"
#include "tools/node_extensions.h"

using nlohmann::json;
using ordered = nlohmann::ordered_json;
using namespace morvid;

namespace {

void install_stderr_log() {
  log::set_sink([](log::Level level, std::string_view target, std::string_view message) {
    log::print_stderr(log::format_line(std::chrono::system_clock::now(), level, target, message));
  });
}

int usage() {
  std::fprintf(stderr,
               "usage: morvid-node invoke <command> ['<json-args>']\n"
               "       morvid-node serve [options]\n");
  return 2;
}

int cmd_invoke(int argc, char** argv) {
  if (argc < 3) return usage();
  json args = json::object();
  if (argc >= 4) {
    args = json::parse(argv[3], nullptr, false);
    if (args.is_discarded()) {
      std::fprintf(stderr, "invalid JSON arguments\n");
      return 2;
    }
  }
  shell::HeadlessApp app;
  lib::register_shared_state(app.states());
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  int code = 1;
  lib::Invocation call;
  call.name = argv[2];
  call.payload = args;
  call.respond = [&](lib::CommandOutput out) {
    app.run_on_main([&, out = std::move(out)] {
      if (out) {
        std::cout << out->dump() << std::endl;
        code = 0;
      } else {
        std::cerr << out.error() << std::endl;
        code = 1;
      }
      app.exit(code);
    });
  };
  app.run_on_main([&] { dispatcher.invoke(app, std::move(call)); });
  app.run_loop();
  lib::stop_for_exit(app);
  app.shutdown();
  return code;
}

int cmd_serve(int argc, char** argv) {
  shell::HeadlessApp app;
  lib::register_shared_state(app.states());
  lib::Dispatcher dispatcher = lib::make_dispatcher();
  std::mutex out_mutex;
  auto write_line = [&](const ordered& j) {
    std::lock_guard lock(out_mutex);
    std::cout << j.dump() << std::endl;
  };
  auto ext = tools::start_node_extensions(app, dispatcher, argc, argv);
  if (!ext) {
    std::fprintf(stderr, "%s\n", ext.error().c_str());
    return 2;
  }
  tools::NodeExtensions* extensions = ext->get();
  app.set_event_sink([&, extensions](std::string_view event, const ordered& payload) {
    write_line(ordered{{"event", event}, {"payload", payload}});
    if (extensions) extensions->on_event(event, payload);
  });

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
        write_line(ordered{{"id", nullptr}, {"error", "malformed request line"}});
        continue;
      }
      json id = msg.value("id", json());
      lib::Invocation call;
      call.name = msg["cmd"].get<std::string>();
      call.payload = msg.value("args", json::object());
      call.respond = [&, id](lib::CommandOutput out) {
        if (out) write_line(ordered{{"id", id}, {"ok", *out}});
        else write_line(ordered{{"id", id}, {"error", out.error()}});
      };
      app.run_on_main([&, call = std::move(call)]() mutable { extensions->invoke(std::move(call)); });
    }
    app.exit(0);
  });
  int code = app.run_loop();
  reader.join();
  // The end, in this order: every step stops something that calls into what a later step
  // releases (the heartbeat and the runtime's tasks use the records, the sink, the bridge and the
  // dispatcher; the hub's thread uses the records and the sink).
  if (extensions) extensions->stop_work();
  lib::stop_for_exit(app);
  app.shutdown();
  app.set_event_sink({});
  (*ext).reset();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* f = std::getenv("MORVID_NODE_LOG_DIR"); f && *f) {
    lib::LogFacilityOptions o;
    o.dir = f;
    if (!lib::install_log_facility(o)) install_stderr_log();
  } else {
    install_stderr_log();
  }
  if (argc < 2) return usage();
  std::string verb = argv[1];
  if (verb == "invoke") return cmd_invoke(argc, argv);
  if (verb == "serve") return cmd_serve(argc, argv);
  return usage();
}
