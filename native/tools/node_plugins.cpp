/*
 * Runs the shell's plug-in operations without a desktop, with test settings laid over the built-in
 * ones. Serve options are first collected into a settings struct; the constructor then applies
 * them to the application context and the updater settings and fills the registry. Each call is
 * matched by name and passed to that registry, whose reply goes back through the call's own
 * respond function. The dialog operations give a preset answer and share the fs scope with the
 * standard operations.
 */
#include "tools/node_plugins.h"

#include "config/app_config.h"
#include "shell/app_handle.h"
#include "shell/desktop_shell.h"

namespace morvid::tools {

using nlohmann::json;
namespace plugins = shell::plugins;

namespace {

// The "=" is part of each prefix, so a bare "--app-version" is not matched and is left to the
// caller as an unknown option.
constexpr std::string_view kDialogAnswer = "--dialog-answer=";
constexpr std::string_view kUpdateEndpoint = "--update-endpoint=";
constexpr std::string_view kUpdatePubkey = "--update-pubkey=";
constexpr std::string_view kAppVersion = "--app-version=";

// The answer of a dialog is also a pick: it joins the fs scope as the desktop's dialogs do.
void add_test_dialog(plugins::PluginRegistry& registry, std::shared_ptr<plugins::FsScope> scope,
                     std::optional<json> answer) {
  for (const char* op : {"open", "save"}) {
    // The lambda keeps op as a plain pointer, which stays valid because it points to a string
    // literal.
    registry.add_operation("dialog", op, [scope, answer, op](shell::AppHandle&, const json& args, plugins::PluginReply reply) {
      if (!answer) return reply(make_error("no dialog is available in morvid-node"));
      const json options = args.value("options", json::object());
      const bool folder = std::string_view(op) == "open" && options.is_object() && options.value("directory", false);
      std::vector<std::string> picked;
      if (answer->is_string()) picked.push_back(answer->get<std::string>());
      if (answer->is_array()) {
        // Entries that are not strings get no scope entry, yet the answer is still returned whole.
        // A null answer picks nothing and is returned as null.
        for (const json& p : *answer) {
          if (p.is_string()) picked.push_back(p.get<std::string>());
        }
      }
      for (const std::string& p : picked) {
        // The first path the scope refuses turns the whole reply into an error; later paths are
        // not tried.
        if (auto s = scope->allow(p, folder); !s) return reply(std::move(s).take_error());
      }
      reply(*answer);
    });
  }
}

}  // namespace

NodePlugins::NodePlugins(shell::AppHandle& app, NodePluginSettings settings)
    : app_(app), context_(config::build_app_context()) {
  // The parsed version and its text are changed together, before the updater settings and the
  // services are built from the context.
  if (settings.app_version && config::parse_version(*settings.app_version, context_.version)) {
    context_.identity.version = *settings.app_version;
  }
  for (auto name : {shell::kPluginSingleInstance, shell::kPluginOpener, shell::kPluginFs,
                    shell::kPluginPersistedScope, shell::kPluginDialog, shell::kPluginAutostart,
                    shell::kPluginNotification, shell::kPluginUpdater, shell::kPluginLog}) {
    registry_.add_plugin(std::string(name));
  }
  plugins::UpdaterSettings updater = plugins::updater_settings_for(context_);
  if (settings.update_endpoint) updater.endpoints = {config::update_manifest_url(*settings.update_endpoint)};
  if (settings.update_pubkey) updater.pubkey = *settings.update_pubkey;
  services_ = plugins::add_standard_operations(registry_, app_, context_, std::move(updater));
  // Needs the scope that the services created on the line before.
  add_test_dialog(registry_, services_->scope, std::move(settings.dialog_answer));
}

bool NodePlugins::invoke(lib::Invocation& call) const {
  auto command = plugins::parse_plugin_command(call.name);
  if (!command) return false;
  // A payload that holds something other than JSON gives a null pointer here, and the operation
  // then gets an empty object.
  json* args = std::get_if<json>(&call.payload);
  registry_.call(app_, "main", *command, args != nullptr ? std::move(*args) : json::object(),
                 [respond = std::move(call.respond)](Result<json> out) { respond(std::move(out)); });
  return true;
}

// Three outcomes: none means try another parser, an error means a known option with a bad value,
// and success means the setting was stored. A repeated option overwrites the earlier value.
std::optional<Status> parse_plugin_option(std::string_view option, NodePluginSettings& settings) {
  if (option.starts_with(kDialogAnswer)) {
    // The value must be JSON, so a path needs its quotes: "/tmp/a" with them parses, /tmp/a
    // without them is an error. The text null is valid and counts as a given answer.
    json answer = json::parse(option.substr(kDialogAnswer.size()), nullptr, false);
    if (answer.is_discarded()) return Status(make_error("--dialog-answer needs a JSON value"));
    settings.dialog_answer = std::move(answer);
    return Status{};
  }
  if (option.starts_with(kUpdateEndpoint)) {
    settings.update_endpoint = std::string(option.substr(kUpdateEndpoint.size()));
    return Status{};
  }
  if (option.starts_with(kUpdatePubkey)) {
    settings.update_pubkey = std::string(option.substr(kUpdatePubkey.size()));
    return Status{};
  }
  if (option.starts_with(kAppVersion)) {
    config::Version v;
    // The parsed v only checks the format; the text is stored and parsed again by the constructor.
    if (!config::parse_version(option.substr(kAppVersion.size()), v)) return Status(make_error("--app-version needs x.y.z"));
    settings.app_version = std::string(option.substr(kAppVersion.size()));
    return Status{};
  }
  if (option == "--post-update-check") {
    settings.post_update_check = true;
    return Status{};
  }
  return std::nullopt;
}

}  // namespace morvid::tools
