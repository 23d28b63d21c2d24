// Reading the arguments of a plug-in call: a missing or mistyped argument is refused with
// "invalid args for plugin:<plug-in>|<operation>: …" before the operation does anything.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "common/result.h"
#include "shell/plugins/plugin_registry.h"

namespace morvid::shell {
class AppHandle;
}

namespace morvid::shell::plugins {

class PluginArgs {
 public:
  PluginArgs(PluginCommand command, const nlohmann::json& args) : command_(std::move(command)), args_(args) {}

  Result<std::string> text(const char* key) const;
  Result<std::uint32_t> rid() const;
  Result<std::int64_t> integer(const char* key) const;
  // A member of the "options" object (or of the arguments themselves when named there); absent
  // means fallback, another type is refused.
  Result<bool> option(const char* key, bool fallback) const;
  // The bytes under key: base64 text, or binary where the bridge carried them raw.
  Result<std::vector<std::uint8_t>> bytes(const char* key) const;
  const nlohmann::json& raw() const { return args_; }
  Error invalid(std::string_view detail) const { return make_error(invalid_args_text(command_, detail)); }

 private:
  PluginCommand command_;
  const nlohmann::json& args_;
};

// Runs work on the runtime's blocking pool and answers with its result (file and network work
// never holds the event-loop thread).
void run_blocking(AppHandle& app, PluginReply reply, std::function<Result<nlohmann::json>()> work);

}  // namespace morvid::shell::plugins
