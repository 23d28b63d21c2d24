#!/usr/bin/python3
# Clinic database benchmark in the desktop program's web engine (WebKitGTK 4.1): the same steps and
# table as bench/db-bench.mjs in Chromium, each figure beside its floor measured in the same run.
#   xvfb-run -a /usr/bin/python3 web/bench/db_bench_webkit.py            small sizes (what CI runs)
#   xvfb-run -a /usr/bin/python3 web/bench/db_bench_webkit.py --full     a 200,000-patient clinic
# Write work: --writes runs only the insert rates and their floors, --rates=N sets their patients;
# read work: --scale runs only the clinic-scale steps, --scale-size=N sets their patients.
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from db_webkit_driver import Driver, serve_built  # noqa: E402

PREFIX = "/__db-bench/"


def load_averages() -> str:
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def main() -> int:
    # Figures on a shared machine depend on what else runs: the load beside them, and how to repeat them.
    start_load = load_averages()
    full = "--full" in sys.argv
    rates = next((int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--rates=")), 0)
    scale_size = next((int(a.split("=", 1)[1]) for a in sys.argv if a.startswith("--scale-size=")), 0)
    options = {
        "writes": "--writes" in sys.argv,
        "scale": "--scale" in sys.argv,
        "rates": rates or None,
        "scaleSize": scale_size or None,
    }
    verbose = bool(os.environ.get("MORVID_BENCH_VERBOSE"))
    server, url = serve_built("./bench/fixtures/bench-build.mjs", "buildBenchPage", PREFIX, "bench-page.html")
    step_timeout = 4 * 3600 if full else 900
    with tempfile.TemporaryDirectory(prefix="morvid-db-bench-webkit-") as data_dir:
        driver = Driver(url, data_dir)
        driver.load()
        engine = driver.call("return navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/)?.[0] ?? navigator.userAgent;")
        planned = driver.call("return window.__morvidBench.plan(full, options);", full=full, options=options)
        results = {"browser": f"WebKitGTK ({engine})", "sizes": planned["sizes"]}
        for step in planned["steps"]:
            if step.get("reload"):
                driver.load()
            started = time.monotonic()
            value = driver.call(
                "return await window.__morvidBench[step.fn](...step.args);", timeout=step_timeout, step=step
            )
            if verbose:
                print(f"{step['fn']}: {time.monotonic() - started:.1f} s", file=sys.stderr)
            if step.get("key"):
                results[step["key"]] = value
        lines = driver.call("return window.__morvidBench.report(results);", results=results)
    server.shutdown()
    print("\n".join(lines))
    print(f"command: xvfb-run -a /usr/bin/python3 bench/db_bench_webkit.py {' '.join(sys.argv[1:])}".rstrip())
    print(f"load average (1, 5, 15 min) at the start: {start_load}; at the end: {load_averages()} ({os.cpu_count()} processors)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
