#include "shell/gtk/bridge_script.h"

#include <nlohmann/json.hpp>

namespace morvid::shell::gtk {

using nlohmann::json;

namespace {

// JSON as a JavaScript expression: ASCII only (no raw line separators), bad UTF-8 replaced.
// ASCII-only JSON text (valid JavaScript), members in the order the value holds them.
template <class Json>
std::string js_value(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

// Bytes (file writes) cross as base64 text inside the call's JSON: a typed array posted to a script
// message handler reaches this side as a plain object, not bytes, and base64 crosses at 12–17 MB/s
// on a loaded machine (web/bench/bridge_bytes_webkit.py), well above what a backup writes. So the
// bridge has no invokeWithBytes, and the page falls back to base64.
const std::string& bridge_script() {
  static const std::string script = R"JS((function () {
  'use strict';
  if (window.__MORVID__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.morvid;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var bridge = {
    kind: 'gtk',
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        var text;
        try {
          text = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
        } catch (e) {
          reject('invalid args: ' + String(e));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post(text);
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    listen: function (event, handler) {
      var name = String(event);
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      var entry = function (e) { handler(e); };
      set.add(entry);
      return Promise.resolve(function () { set.delete(entry); });
    },
    __settle: function (id, ok, value) {
      var call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    __event: function (event, payload) {
      var set = listeners.get(event);
      if (!set) return;
      Array.from(set).forEach(function (h) {
        try {
          h({ event: event, payload: payload });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      });
    },
  };
  Object.defineProperty(window, '__MORVID__', { value: Object.freeze(bridge), configurable: false, writable: false });
})();
)JS";
  return script;
}

std::string settle_script(const json& id, bool ok, const nlohmann::ordered_json& value) {
  return "window.__MORVID__&&window.__MORVID__.__settle(" + js_value(id) + "," + (ok ? "true" : "false") + "," +
         js_value(value) + ");";
}

std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return "window.__MORVID__&&window.__MORVID__.__event(" + js_value(json(std::string(event))) + "," +
         js_value(payload) + ");";
}

}  // namespace morvid::shell::gtk
