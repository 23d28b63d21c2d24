# Drives a page in the desktop program's web engine (WebKitGTK 4.1) for the database checks: serves a
# built directory on 127.0.0.1 under a path prefix, loads the page in an offscreen web view with a
# website data directory of its own, and runs asynchronous script functions in it. Used by
# e2e/db-webkit.py and the WebKitGTK benchmarks in bench/; run under Xvfb (xvfb-run -a). As a
# program (`serve`), it drives a page for a Node script over standard input and output (webkit-page.mjs).
import functools
import http.server
import json
import os
import subprocess
import sys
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


def offscreen_view(data_dir: str, init_script: str | None = None) -> WebKit2.WebView:
    """A web view in an offscreen window with a website data directory of its own; `init_script` runs
    in every page before the page's own scripts."""
    # The origin quota the desktop program sets (its default of 1 GiB is less than a large clinic).
    manager = WebKit2.WebsiteDataManager(
        base_data_directory=os.path.join(data_dir, "data"),
        base_cache_directory=os.path.join(data_dir, "cache"),
        origin_storage_ratio=0.8,
    )
    view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_with_website_data_manager(manager))
    if init_script:
        view.get_user_content_manager().add_script(
            WebKit2.UserScript.new(
                init_script,
                WebKit2.UserContentInjectedFrames.TOP_FRAME,
                WebKit2.UserScriptInjectionTime.START,
                None,
                None,
            )
        )
    window = Gtk.OffscreenWindow()
    window.add(view)
    window.show_all()
    return view


def wrap_call(body: str, args: dict) -> tuple[str, GLib.Variant]:
    """`body` as the text of an async function of the given arguments (JSON values), and its arguments."""
    decode = "".join(f"const {k} = JSON.parse({k}__json);" for k in args)
    names = ", ".join(f"{k}__json" for k in args)
    wrapped = f"return (async ({names}) => {{ {decode} {body} }})({', '.join(args)});" if args else body
    return wrapped, GLib.Variant("a{sv}", {k: GLib.Variant("s", json.dumps(v)) for k, v in args.items()})


def call_result(view: WebKit2.WebView, res) -> tuple[str, object]:
    try:
        value = view.call_async_javascript_function_finish(res)
        return "ok", json.loads(value.to_json(0) or "null")
    except GLib.Error as err:
        return "error", err.message


class Driver:
    def __init__(self, url: str, data_dir: str):
        self.view = offscreen_view(data_dir)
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
            self.result = call_result(view, res)
            self.loop.quit()

        wrapped, variant = wrap_call(body, args)
        self.view.call_async_javascript_function(wrapped, -1, variant, None, None, None, done)
        status, value = self._wait(timeout)
        if status != "ok":
            raise RuntimeError(f"script failed: {value}")
        return value


def serve_lines(url: str, data_dir: str, init_script: str | None) -> int:
    """A page driven from another program: one JSON request a line on stdin, {"id", "body", "args"},
    one answer a line on stdout, {"id", "ok"} or {"id", "error"}; {"id", "load": true} (re)loads the
    page first. Requests run side by side; the page keeps running between them. Ends when stdin closes."""
    view = offscreen_view(data_dir, init_script)
    loop = GLib.MainLoop()
    pending = b""

    def answer(msg: dict):
        sys.stdout.write(json.dumps(msg, ensure_ascii=False) + "\n")
        sys.stdout.flush()

    def handle(request: dict):
        rid = request.get("id")
        if request.get("load"):
            def changed(v, event):
                if event == WebKit2.LoadEvent.FINISHED:
                    v.disconnect(handler)
                    answer({"id": rid, "ok": True})

            handler = view.connect("load-changed", changed)
            view.load_uri(url)
            return

        def done(v, res):
            status, value = call_result(v, res)
            answer({"id": rid, status: value})

        wrapped, variant = wrap_call(request["body"], request.get("args") or {})
        view.call_async_javascript_function(wrapped, -1, variant, None, None, None, done)

    def readable(fd, condition):
        nonlocal pending
        chunk = os.read(fd, 65536) if condition & GLib.IO_IN else b""
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            if line.strip():
                handle(json.loads(line))
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, readable)
    loop.run()
    return 0


if __name__ == "__main__":
    # db_webkit_driver.py serve <url> <data-dir> [<init-script-file>]
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        script = open(sys.argv[4], encoding="utf-8").read() if len(sys.argv) > 4 else None
        sys.exit(serve_lines(sys.argv[2], sys.argv[3], script))
    sys.exit("usage: db_webkit_driver.py serve <url> <data-dir> [<init-script-file>]")
