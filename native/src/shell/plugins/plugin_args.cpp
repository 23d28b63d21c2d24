/*
 * Turns the loosely typed JSON of a plug-in call into checked values, and moves slow work off the
 * calling thread. Each reader returns either the value or an error naming the key, so an operation
 * can pass the error straight to its reply. A PluginArgs only refers to the JSON it was given, so
 * handlers read what they need from it before they hand work to run_blocking.
 */
#include "shell/plugins/plugin_args.h"

#include <boost/asio/post.hpp>

#include <limits>

#include "common/crypto.h"
#include "shell/app_handle.h"
#include "shell/runtime.h"

namespace morvid::shell::plugins {

using nlohmann::json;

Result<std::string> PluginArgs::text(const char* key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_string()) return invalid(std::string(key) + " must be a text");
  return it->get<std::string>();
}

Result<std::int64_t> PluginArgs::integer(const char* key) const {
  auto it = args_.find(key);
  if (it == args_.end() || !it->is_number_integer()) return invalid(std::string(key) + " must be an integer");
  return it->get<std::int64_t>();
}

Result<std::uint32_t> PluginArgs::rid() const {
  auto value = integer("rid");
  if (!value) return std::move(value).take_error();
  // Zero is refused along with negative numbers; ResourceTable starts counting at 1. The upper
  // bound makes the narrowing cast below lossless.
  if (*value <= 0 || *value > std::numeric_limits<std::uint32_t>::max()) return invalid("rid is not a resource id");
  return static_cast<std::uint32_t>(*value);
}

Result<bool> PluginArgs::option(const char* key, bool fallback) const {
  const json* holder = &args_;
  // When an "options" object is present it is the only place searched, so the same key beside it
  // is ignored.
  if (auto it = args_.find("options"); it != args_.end() && it->is_object()) holder = &*it;
  auto it = holder->find(key);
  if (it == holder->end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return invalid(std::string(key) + " must be true or false");
  return it->get<bool>();
}

Result<std::vector<std::uint8_t>> PluginArgs::bytes(const char* key) const {
  // Decoded from the argument in place: a chunk of a large file is megabytes of text.
  auto it = args_.find(key);
  // Binary values are copied as they are; only the text form goes through base64.
  if (it != args_.end() && it->is_binary()) {
    const auto& raw = it->get_binary();
    return std::vector<std::uint8_t>(raw.begin(), raw.end());
  }
  if (it == args_.end() || !it->is_string()) return invalid(std::string(key) + " must be a text");
  auto decoded = crypto::base64_decode(it->get_ref<const std::string&>());
  if (!decoded) return invalid(std::string(key) + " must be base64 text");
  return std::move(*decoded);
}

void run_blocking(AppHandle& app, PluginReply reply, std::function<Result<json>()> work) {
  boost::asio::post(app.runtime().blocking(), [reply = std::move(reply), work = std::move(work)] {
    // The reply is sent after the try block, so a std::exception thrown by work becomes an error
    // answer and the reply is called once.
    Result<json> out = make_error("the operation failed");
    try {
      out = work();
    } catch (const std::exception& e) {
      out = make_error(std::string("the operation failed: ") + e.what());
    }
    reply(std::move(out));
  });
}

}  // namespace morvid::shell::plugins
