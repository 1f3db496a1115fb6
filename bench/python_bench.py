#!/usr/bin/env python3
"""Warm get_business_plugin on a 5,000-plugin catalogue (about 2 MB), through
the extension module in the Python host, against baselines measured in the
same run: the Python host reading and parsing the same file itself, and,
when the native benchmark binary is at hand, the same operation on the
native C++ host (bench/catalogue_bench builds the same catalogue).

    PYTHONPATH=build/<dir>/python/lib /usr/bin/python3 bench/python_bench.py \
        [--calls 100] [--repetitions 5] [--native-bench build/<dir>/bench/catalogue_bench]

Prints one line per figure and the ratios of the medians.
"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))  # the stand-in host modules

import VardoPanel  # noqa: E402
import panelAuth  # noqa: E402


def catalogue(size):
    # The same records as bench/catalogue_bench.cpp, so the file is the same.
    plugins = []
    for i in range(size):
        plugins.append({
            "id": 100000000 + i,
            "name": "plugin_%d" % i,
            "title": "插件 %d 网站防火墙与监控" % i,
            "ps": "为站点提供防护、监控与报表，支持多种运行环境与一键部署。",
            "version": "2.5.%d" % (i % 10),
            "type": 8,
            "price": {"1": 29.9, "3": 83.7, "12": 299.0},
        })
    return plugins


def per_call(step, calls, repetitions):
    """Median over the repetitions of the seconds one call takes."""
    step()  # warm-up
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for _ in range(calls):
            step()
        samples.append((time.perf_counter() - start) / calls)
    return statistics.median(samples)


def native_figure(binary, repetitions):
    """Seconds per warm get_business_plugin on the native host, or None."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "native.json")
        done = subprocess.run([binary, "--benchmark_filter=warm_get_business_plugin",
                               "--benchmark_repetitions=%d" % repetitions,
                               "--benchmark_out=" + out, "--benchmark_out_format=json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit("%s failed:\n%s" % (binary, done.stderr))
        with open(out, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = [r["real_time"] * scale[r["time_unit"]] for r in runs if r.get("run_type") == "iteration"]
    return statistics.median(times) if times else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=100)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--plugins", type=int, default=5000)
    parser.add_argument("--native-bench", help="path of bench/catalogue_bench (default: the first built one)")
    args = parser.parse_args()

    native = args.native_bench or next(iter(sorted(glob.glob(os.path.join(ROOT, "build", "*", "bench",
                                                                           "catalogue_bench")))), None)
    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="vardo-pybench-") as panel:
        os.makedirs(os.path.join(panel, "data"))
        path = os.path.join(panel, "data", "product_list.pl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(catalogue(args.plugins)))
        os.chdir(panel)
        os.environ["VARDO_PANEL"] = panel
        # Refreshed earlier in this session: every call reads the cache file.
        VardoPanel.session["get_product_list"] = True
        api = panelAuth.panelAuth()
        assert len(api.get_business_plugin(None)) == args.plugins

        def python_raw():
            with open("data/product_list.pl", encoding="utf-8") as f:
                return json.loads(f.read())

        extension = per_call(lambda: api.get_business_plugin(None), args.calls, args.repetitions)
        raw = per_call(python_raw, args.calls, args.repetitions)
        size = os.path.getsize(path)
        os.chdir(home)

    native_time = native_figure(native, args.repetitions) if native and os.path.exists(native) else None

    print("warm get_business_plugin, %d-plugin catalogue (%.1f MB), %d calls x %d repetitions"
          % (args.plugins, size / 1e6, args.calls, args.repetitions))
    print("  extension in the Python host        %8.3f ms/call" % (extension * 1e3))
    print("  Python host's own read + json.loads %8.3f ms/call" % (raw * 1e3))
    if native_time is not None:
        print("  native C++ host (catalogue_bench)   %8.3f ms/call" % (native_time * 1e3))
    print("ratios (medians, same run):")
    print("  extension / Python read + json.loads: %.2f" % (extension / raw))
    if native_time is not None:
        print("  extension / native C++ host:          %.2f" % (extension / native_time))
    else:
        print("  extension / native C++ host:          (no catalogue_bench built; pass --native-bench)")


if __name__ == "__main__":
    main()
