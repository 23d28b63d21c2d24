/*
 * Supplies a fixed JavaScript probe and the environment check that tells whether it is wanted. The
 * script waits for the page to render, then tries a bridge command, an inline script, a fetch of
 * an application path, a notification and a file command in turn. Each outcome goes into one
 * object, with most errors kept as text so that the later steps still run. The last step sends
 * that object as JSON through the bridge's log command.
 */
#include "shell/gtk/smoke_probe.h"

#include <cstdlib>
#include <cstring>

namespace morvid::shell::gtk {

// The value must be exactly "1"; an unset or empty variable, or "true", counts as no.
bool smoke_probe_requested() {
  const char* flag = std::getenv("MORVID_SMOKE");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

// Checks the page, one command round trip, that an inline script outside the policy is blocked,
// and the fallback of an unknown path; then logs one line "smoke-probe <json>".
const std::string& smoke_probe_script() {
  // The script's promise is discarded, so its findings arrive through the log command alone.
  // Rendering is polled at most 100 times at 100 ms, about 10 s, after which the probe goes on
  // with rendered false. inlineHashListed is set only if the fetched page has a script tag without
  // attributes; the hash covers the exact text between the tags, whitespace included.
  static const std::string script = R"JS(void (async function () {
  var out = {
    href: location.href,
    title: document.title,
    lang: document.documentElement.lang,
    dir: document.documentElement.dir,
    secure: window.isSecureContext === true,
    subtle: !!(window.crypto && window.crypto.subtle),
    bridge: window.__MORVID__ ? window.__MORVID__.kind : null,
  };
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var root = function () { return document.getElementById('root'); };
  for (var i = 0; i < 100 && !(root() && root().childElementCount > 0); i++) await sleep(100);
  out.rendered = !!(root() && root().childElementCount > 0);
  try {
    out.command = { ok: await window.__MORVID__.invoke('get_hostname') };
  } catch (e) {
    out.command = { error: String(e) };
  }
  var violations = [];
  document.addEventListener('securitypolicyviolation', function (e) { violations.push(e.effectiveDirective); });
  window.__morvidSmokeInline = false;
  var inline = document.createElement('script');
  inline.textContent = 'window.__morvidSmokeInline = true;';
  document.head.appendChild(inline);
  await sleep(300);
  out.inlineRan = window.__morvidSmokeInline === true;
  out.violations = violations;
  try {
    var r = await fetch('/settings?tab=backup');
    var body = await r.text();
    out.fallback = {
      status: r.status,
      type: r.headers.get('content-type'),
      csp: r.headers.get('content-security-policy'),
      index: body.indexOf('<div id="root">') >= 0,
    };
    // The page's own inline script runs only when its hash is among the policy's sources.
    var m = /<script>([\s\S]*?)<\/script>/.exec(body);
    if (m) {
      var digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(m[1])));
      var source = "'sha256-" + btoa(String.fromCharCode.apply(null, Array.from(digest))) + "'";
      out.fallback.inlineHashListed = (out.fallback.csp || '').split(/[ ;]+/).indexOf(source) >= 0;
    }
  } catch (e) {
    out.fallback = { error: String(e) };
  }
  // The web view's own notifications: granted to the page, shown through the desktop's service.
  out.notificationPermission = typeof Notification === 'undefined' ? 'unsupported' : Notification.permission;
  try {
    if (out.notificationPermission === 'granted') new Notification('Smoke', { body: 'probe', tag: 'smoke-probe' });
  } catch (e) {
    out.notificationError = String(e);
  }
  try {
    out.refused = await window.__MORVID__.invoke('plugin:fs|truncate', { path: '/tmp/x' });
  } catch (e) {
    out.refused = String(e);
  }
  await window.__MORVID__.invoke('plugin:log|log', { level: 3, message: 'smoke-probe ' + JSON.stringify(out) });
})();
)JS";
  // The static is built on the first call and lives until the process ends, so callers may keep
  // the reference.
  return script;
}

}  // namespace morvid::shell::gtk
