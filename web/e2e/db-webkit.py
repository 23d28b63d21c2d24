#!/usr/bin/python3
# The clinic database in the desktop shell's web engine (WebKitGTK 4.1): opens on IndexedDB with all
# fifteen collections, stores encrypted fields in the salted AES-256-CBC form (decrypted here from
# the password alone), reads back after a reload, and refuses a password under 8 characters.
#   xvfb-run -a /usr/bin/python3 web/e2e/db-webkit.py     (builds the fixture with node first)
import functools
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(WEB, "tests", "db"))
from decrypt_field import decrypt_field  # noqa: E402

PASSWORD = "5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d"


def build_fixture() -> str:
    script = "import('./e2e/fixtures/db-fixture.mjs').then(async (m) => console.log(await m.buildDbFixture()))"
    out = subprocess.run(["node", "-e", script], cwd=WEB, check=True, capture_output=True, text=True)
    return out.stdout.strip().splitlines()[-1]


def serve(directory: str) -> http.server.ThreadingHTTPServer:
    class Handler(http.server.SimpleHTTPRequestHandler):
        def translate_path(self, path):
            path = path.split("?", 1)[0]
            prefix = "/__db-fixture/"
            rel = path[len(prefix):] if path.startswith(prefix) else "__missing__"
            return super().translate_path("/" + rel)

        def log_message(self, *args):
            pass

    handler = functools.partial(Handler, directory=directory)
    Handler.extensions_map[".js"] = "text/javascript"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Driver:
    def __init__(self, url: str, data_dir: str):
        manager = WebKit2.WebsiteDataManager(
            base_data_directory=os.path.join(data_dir, "data"), base_cache_directory=os.path.join(data_dir, "cache")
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

    def call(self, body: str, **args):
        def done(view, res):
            try:
                value = view.call_async_javascript_function_finish(res)
                self.result = ("ok", json.loads(value.to_json(0) or "null"))
            except GLib.Error as err:
                self.result = ("error", err.message)
            self.loop.quit()

        variant = GLib.Variant("a{sv}", {k: GLib.Variant("s", v) for k, v in args.items()})
        self.view.call_async_javascript_function(body, -1, variant, None, None, None, done)
        status, value = self._wait(120)
        if status != "ok":
            raise RuntimeError(f"script failed: {value}")
        return value


def check(condition: bool, message: str):
    if not condition:
        raise AssertionError(f"db webkit: {message}")


def main() -> int:
    out_dir = build_fixture()
    server = serve(out_dir)
    url = f"http://127.0.0.1:{server.server_address[1]}/__db-fixture/db-page.html"
    with tempfile.TemporaryDirectory(prefix="morvid-db-webkit-") as data_dir:
        driver = Driver(url, data_dir)
        driver.load()
        stored = driver.call("return await window.__morvidDb.openAndStore(pw);", pw=PASSWORD)
        check(stored["shared"], "two concurrent opens must share one database")
        check(stored["collections"] == 15, f"expected 15 collections, got {stored['collections']}")
        check(stored["readBack"]["fullName"] == "مريض رقم 1", f"read back {stored['readBack']['fullName']}")
        check(decrypt_field(PASSWORD, stored["raw"]["fullName"]) == '"مريض رقم 1"', "fullName does not decrypt")
        check(decrypt_field(PASSWORD, stored["raw"]["phone"]) == json.dumps(stored["readBack"]["phone"]), "phone")
        check(stored["audits"] == 1, f"expected one audit row, got {stored['audits']}")
        driver.call("await window.__morvidDb.close(); return true;")
        driver.load()
        reopened = driver.call("return await window.__morvidDb.reopenAndRead(pw);", pw=PASSWORD)
        check(reopened["fullName"] == "مريض رقم 1", f"after reload read {reopened['fullName']}")
        check(reopened["liveAfterDelete"] == 0, "a soft-deleted patient is still live")
        driver.call("await window.__morvidDb.close(); return true;")
        short = driver.call("return await window.__morvidDb.openError('1234567', 'webkit_short');")
        check(short == "EN2", f"a 7-character password must be refused, got {short!r}")
    server.shutdown()
    print("PASS db-webkit: the clinic database opens and encrypts in WebKitGTK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
