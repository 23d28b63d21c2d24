# Drives a page in the desktop program's web engine (WebKitGTK 4.1) for the database checks: serves a
# built directory on 127.0.0.1 under a path prefix, loads the page in an offscreen web view with a
# website data directory of its own, and runs asynchronous script functions in it. Used by
# e2e/db-webkit.py and the WebKitGTK benchmarks in bench/; run under Xvfb (xvfb-run -a).
import functools
import http.server
import json
import os
import subprocess
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

WEB = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_with_node(script: str) -> str:
    """Runs a node one-liner in web/ that prints the built directory on its last line."""
    out = subprocess.run(["node", "-e", script], cwd=WEB, check=True, capture_output=True, text=True)
    return out.stdout.strip().splitlines()[-1]


def serve(directory: str, prefix: str) -> http.server.ThreadingHTTPServer:
    class Handler(http.server.SimpleHTTPRequestHandler):
        def translate_path(self, path):
            path = path.split("?", 1)[0]
            rel = path[len(prefix):] if path.startswith(prefix) else "__missing__"
            return super().translate_path("/" + rel)

        def log_message(self, *args):
            pass

    handler = functools.partial(Handler, directory=directory)
    Handler.extensions_map[".js"] = "text/javascript"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def serve_built(module: str, builder: str, prefix: str, page: str) -> tuple[http.server.ThreadingHTTPServer, str]:
    """Builds a page with `builder` of the node module (a path from web/) and serves it; the server and the page URL."""
    server = serve(build_with_node(f"import('{module}').then(async (m) => console.log(await m.{builder}()))"), prefix)
    return server, f"http://127.0.0.1:{server.server_address[1]}{prefix}{page}"


class Driver:
    def __init__(self, url: str, data_dir: str):
        # The origin quota the desktop program sets (its default of 1 GiB is less than a large clinic).
        manager = WebKit2.WebsiteDataManager(
            base_data_directory=os.path.join(data_dir, "data"),
            base_cache_directory=os.path.join(data_dir, "cache"),
            origin_storage_ratio=0.8,
        )
        self.view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_with_website_data_manager(manager))
        window = Gtk.OffscreenWindow()
        window.add(self.view)
        window.show_all()
        self.url = url
        self.loop = GLib.MainLoop()

    def _wait(self, seconds: float):
        self.result = None
        timer = GLib.timeout_add(int(seconds * 1000), self._timeout)
        self.loop.run()
        if self.result != "timeout":
            GLib.source_remove(timer)
        else:
            raise TimeoutError("WebKitGTK did not answer in time")
        return self.result

    def _timeout(self):
        self.result = "timeout"
        self.loop.quit()
        return False

    def user_agent(self) -> str:
        return self.view.get_settings().get_user_agent()

    def load(self):
        def changed(view, event):
            if event == WebKit2.LoadEvent.FINISHED:
                view.disconnect(handler)
                self.result = "loaded"
                self.loop.quit()

        handler = self.view.connect("load-changed", changed)
        self.view.load_uri(self.url)
        self._wait(30)
        self.call("for (let i = 0; i < 200 && document.getElementById('state').textContent !== 'ready'; i++)"
                  " await new Promise((r) => setTimeout(r, 50)); return document.getElementById('state').textContent;")

    def call(self, body: str, timeout: float = 120, **args):
        """Runs `body` as an async function with the given arguments (JSON values) and returns its result."""
        def done(view, res):
            try:
                value = view.call_async_javascript_function_finish(res)
                self.result = ("ok", json.loads(value.to_json(0) or "null"))
            except GLib.Error as err:
                self.result = ("error", err.message)
            self.loop.quit()

        decode = "".join(f"const {k} = JSON.parse({k}__json);" for k in args)
        names = ", ".join(f"{k}__json" for k in args)
        wrapped = f"return (async ({names}) => {{ {decode} {body} }})({', '.join(args)});" if args else body
        variant = GLib.Variant("a{sv}", {k: GLib.Variant("s", json.dumps(v)) for k, v in args.items()})
        self.view.call_async_javascript_function(wrapped, -1, variant, None, None, None, done)
        status, value = self._wait(timeout)
        if status != "ok":
            raise RuntimeError(f"script failed: {value}")
        return value
