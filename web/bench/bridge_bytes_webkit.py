#!/usr/bin/python3
# How a file write's bytes best cross the desktop program's web engine (WebKitGTK 4.1) to the
# native side (not part of CI): the same bytes posted to a script message handler as base64 text
# inside the call's JSON (what the desktop bridge sends) and as a typed array beside the call's
# JSON, each call answered by a script evaluated in the page as the shell answers. Prints the time
# of both, on the page's thread and end to end, at a backup frame's size and at 4 MB, or what a
# typed array turns into on the way (WebKitGTK 2.50 hands the native side a plain object).
#   xvfb-run -a /usr/bin/python3 web/bench/bridge_bytes_webkit.py [MB]     (default 32)
import base64
import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

TOTAL_MB = int(sys.argv[1]) if len(sys.argv) > 1 else 32

PAGE = r"""<!doctype html><meta charset="utf-8"><script>
const post = (m) => window.webkit.messageHandlers.morvid.postMessage(m);
const pending = new Map();
let nextId = 1;
window.__settle = (id, ok, value) => { const p = pending.get(id); pending.delete(id); p(value); };
const toB64 = (bytes) => {
  if (bytes.toBase64) return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
};
function call(kind, chunk) {
  const id = nextId++;
  const t0 = performance.now();
  const done = new Promise((r) => pending.set(id, r));
  if (kind === 'base64') post(JSON.stringify({ id, cmd: 'plugin:fs|write', args: { rid: 1, data: toB64(chunk) } }));
  else post({ call: JSON.stringify({ id, cmd: 'plugin:fs|write', args: { rid: 1 } }), data: chunk });
  return { busy: performance.now() - t0, done };
}
window.__run = async (kind, total, size) => {
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i += 65536) crypto.getRandomValues(data.subarray(i, i + 65536));
  let busy = 0, bytes = 0;
  const t0 = performance.now();
  for (let at = 0; at < total; at += size) {
    const c = call(kind, data.subarray(0, Math.min(size, total - at)));
    busy += c.busy;
    const n = await c.done;
    if (n === -1) return JSON.stringify({ failed: true });
    if (n !== Math.min(size, total - at)) throw new Error('answered ' + n);
    bytes += n;
  }
  return JSON.stringify({ ms: performance.now() - t0, busy, bytes });
};
</script>"""


def main() -> int:
    manager = WebKit2.UserContentManager()
    view = WebKit2.WebView.new_with_user_content_manager(manager)
    received = {"carried": None}

    def on_message(_manager, result):
        value = result.get_js_value()
        if value.is_string():
            msg = json.loads(value.to_string())
            n = len(base64.b64decode(msg["args"]["data"]))
            received["carried"] = "base64"
        else:
            head = value.object_get_property("call").to_string()
            data = value.object_get_property("data")
            if data.is_typed_array():
                n = len(data.typed_array_get_data())
                received["carried"] = "typed array"
            else:
                n = -1
                received["carried"] = "a plain object, not bytes"
            msg = json.loads(head)
        view.evaluate_javascript(f"window.__settle({msg['id']},true,{n})", -1, None, None, None, None, None)

    manager.connect("script-message-received::morvid", on_message)
    manager.register_script_message_handler("morvid")
    window = Gtk.OffscreenWindow()
    window.add(view)
    window.show_all()
    loaded = {"done": False}
    view.connect("load-changed", lambda _v, e: loaded.update(done=loaded["done"] or e == WebKit2.LoadEvent.FINISHED))
    view.load_html(PAGE, "http://127.0.0.1/")
    while not loaded["done"]:
        Gtk.main_iteration()

    def run(kind, size):
        out = {}

        view.call_async_javascript_function(
            f"return await window.__run('{kind}', {TOTAL_MB << 20}, {size});", -1, None, None, None, None,
            lambda v, res: out.update(value=v.call_async_javascript_function_finish(res).to_string()),
        )
        while "value" not in out:
            Gtk.main_iteration()
        return json.loads(out["value"])

    print(f"WebKitGTK {WebKit2.get_major_version()}.{WebKit2.get_minor_version()}.{WebKit2.get_micro_version()}, "
          f"{TOTAL_MB} MB per run, load average {', '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for size in (550 * 1024, 4 << 20):
        for kind in ("base64", "typed"):
            r = run(kind, size)
            if r.get("failed"):
                print(f"{kind:7} in {size / 1048576:4.2f} MB calls: arrives as {received['carried']}")
                continue
            mb = r["bytes"] / 1048576
            print(f"{kind:7} in {size / 1048576:4.2f} MB calls: {r['ms'] / 1000:6.2f} s ({mb / (r['ms'] / 1000):6.1f} MB/s), "
                  f"page's thread {r['busy'] / 1000:5.2f} s, carried as {received['carried']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
