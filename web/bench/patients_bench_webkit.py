#!/usr/bin/python3
# The patients list and the search index's build in the desktop program's web engine (WebKitGTK 4.1),
# on the same page as bench/patients-bench.mjs and bench/search-bench.mjs use in Chromium: N synthetic
# patients stored encrypted in IndexedDB, then the list's first page, the live count, scrolling to
# page 20, the index built from the database and from its serialised form, each beside its floor.
#   xvfb-run -a /usr/bin/python3 web/bench/patients_bench_webkit.py [patients]   (default 200000)
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from db_webkit_driver import Driver, serve_built  # noqa: E402

PASSWORD = "1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e1d5f9b3e7a2c6d0f4b8e1a5c9d3f7b2e"
PREFIX = "/__patients-fixture/"
STEP_TIMEOUT = 4 * 3600


def ms(value: float) -> str:
    return f"{value:.1f} ms"


def main() -> int:
    count = int(next((a for a in sys.argv[1:] if a.isdigit()), "200000"))
    server, url = serve_built("./e2e/patients-fixture/fixture.mjs", "buildSearchFixture", PREFIX, "search-page.html")
    with tempfile.TemporaryDirectory(prefix="morvid-patients-bench-webkit-") as data_dir:
        driver = Driver(url, data_dir)
        driver.load()

        def run(body: str, **args):
            return driver.call(body, timeout=STEP_TIMEOUT, **args)

        engine = run("return navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/)?.[0] ?? navigator.userAgent;")
        print(f"patients list and search build benchmark, WebKitGTK ({engine}), {count} patients, IndexedDB with field encryption")
        run("await window.__search.openDb(pw, 'bench_list');", pw=PASSWORD)
        seed_ms = run("return await window.__search.seed(n, 4242);", n=count)
        print(f"seed (setup, not a figure): {seed_ms / 1000:.1f} s")
        # A fresh page opens the database as the program does after a start.
        driver.load()
        open_ms = run("const t = performance.now(); await window.__search.openDb(pw, 'bench_list'); return performance.now() - t;", pw=PASSWORD)
        print(f"open after a reload: {ms(open_ms)}   target ≤ 3,000 ms")
        r = run("return await window.__search.listTimings(20);")
        per_page = sorted(r["perPage"])
        print(f"first page (live, newest 50): {ms(r['firstPageMs'])}   floor: 50 rows straight from IndexedDB {ms(r['rawFirstPageMs'])}   target ≤ 300 ms")
        print(f"live count of {r['count']}: {ms(r['countMs'])}   target ≤ 100 ms")
        print(f"scroll to page 20 (19 further pages): {ms(r['toPage20Ms'])} in all, per page median {ms(per_page[len(per_page) // 2])}, page 20 {ms(r['perPage'][-1])}")
        # The build reading whole documents first (the peer), then the one reading the search
        # fields' projection, each through a source of its own in a fresh worker.
        for from_documents in (True, False):
            built = run("await window.__search.startWorker(); return await window.__search.buildFromDatabase({ fromDocuments: d });", d=from_documents)
            if (built.get("done") or {}).get("count") != count:
                raise RuntimeError(f"built {built.get('done')}")
            label = "peer: the same build reading whole documents" if from_documents else "search index build from the database (projection)"
            print(f"{label}: {ms(built['totalMs'])}  (read of the live patients {ms(built['readMs'])}, the rest after the read {ms(built['buildMs'])})" + ("" if from_documents else "   target ≤ 20,000 ms"))
        cached = run("return await window.__search.rebuildFromCache();")
        if (cached.get("done") or {}).get("count") != count:
            raise RuntimeError(f"cache load {cached.get('done')}")
        print(f"search index build from its cache: {ms(cached['loadMs'])}  (JSON.parse of the same {cached['jsonChars'] / 1e6:.1f} M characters {ms(cached['parseMs'])})   target ≤ 3,000 ms")
        run("await window.__search.removeDb();")
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
