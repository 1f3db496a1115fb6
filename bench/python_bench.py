#!/usr/bin/env python3
"""The JSON path against what a user would run instead: the panel's own Python
runtime. On a 5,000-plugin catalogue (about 1.9 MB), every figure is a ratio
of medians over interleaved repetitions measured in this run:

  1. warm get_business_plugin on the native C++ host (bench/catalogue_bench)
     over Python reading the same file and decoding it with its own json;
  2. the same through the extension module in the Python host, same baseline;
  3. warm get_plugin_info (the last plugin) through the extension over Python's
     read + json.loads + scan for the name;
  4. `panelauth call get_business_plugin` as a whole process over a Python
     process that reads, decodes and prints the same file in the same form;
  5. the module's writer (native dumps) over Python's json.dumps of the value;
  6. peak memory of `panelauth call get_business_plugin` with a catalogue
     answer of about 15 MB from the sandbox cloud, over the answer's size.

Two rows that are not figures say how to read the others: the extension's
time beyond the host's readFile (which it reads the file through, as Python's
own read does) over Python's beyond the same read; and the page faults of
Python's read with what one costs on this machine at the time of the run.

    PYTHONPATH=build/release/python/lib /usr/bin/python3 bench/python_bench.py \\
        [--build build/release] [--repetitions 7] [--quick]

Prints one line per figure; with VARDO_BENCH_TABLE set, also appends the rows
(figure, value, baseline, ratio, target; tab-separated) that bench/run prints.
"""
import argparse
import json
import mmap
import os
import resource
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))  # the stand-in host modules


def catalogue(size):
    # The same records as bench/catalogue_bench.cpp, so the file is the same.
    return [{
        "id": 100000000 + i,
        "name": "plugin_%d" % i,
        "title": "插件 %d 网站防火墙与监控" % i,
        "ps": "为站点提供防护、监控与报表，支持多种运行环境与一键部署。",
        "version": "2.5.%d" % (i % 10),
        "type": 8,
        "price": {"1": 29.9, "3": 83.7, "12": 299.0},
    } for i in range(size)]


def interleaved(steps, calls, repetitions):
    """Median seconds per call of each step, the steps taking turns."""
    for step in steps.values():
        step()  # warm-up
    samples = {name: [] for name in steps}
    for _ in range(repetitions):
        for name, step in steps.items():
            start = time.perf_counter()
            for _ in range(calls):
                step()
            samples[name].append((time.perf_counter() - start) / calls)
    return {name: statistics.median(times) for name, times in samples.items()}


def page_fault_seconds(pages=1024, repetitions=20):
    """Fastest seconds per page of touching fresh anonymous memory: the cost of
    a page fault on this machine, which the Python baseline pays on every read
    of the file (its buffers come back from the system each call)."""
    best = None
    for _ in range(repetitions):
        memory = mmap.mmap(-1, pages * mmap.PAGESIZE)
        start = time.perf_counter()
        for at in range(0, pages * mmap.PAGESIZE, mmap.PAGESIZE):
            memory[at] = 1
        elapsed = (time.perf_counter() - start) / pages
        memory.close()
        best = elapsed if best is None else min(best, elapsed)
    return best


def faults_per_call(step, calls):
    """Minor page faults of this process per call of `step`."""
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(calls):
        step()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / calls


def native_figures(binary, repetitions):
    """Median seconds of the catalogue benchmarks of the native host."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "native.json")
        done = subprocess.run([binary, "--benchmark_filter=warm_get_business_plugin|dumps_catalogue",
                               "--benchmark_repetitions=%d" % repetitions, "--benchmark_enable_random_interleaving=true",
                               "--benchmark_out=" + out, "--benchmark_out_format=json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, VARDO_BENCH_TABLE=""))
        if done.returncode != 0:
            sys.exit("%s failed:\n%s" % (binary, done.stderr))
        with open(out, encoding="utf-8") as f:
            runs = json.load(f)["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    figures = {}
    for name in ("warm_get_business_plugin", "dumps_catalogue"):
        times = [r["real_time"] * scale[r["time_unit"]] for r in runs
                 if r.get("run_type") == "iteration" and r["name"].startswith(name)]
        figures[name] = statistics.median(times)
    return figures


PYTHON_PRINTS = ("import json, sys\n"
                 "with open('data/product_list.pl', encoding='utf-8') as f:\n"
                 "    value = json.loads(f.read())\n"
                 "sys.stdout.write(json.dumps(value) + '\\n')\n")


def process_figures(panelauth, panel, runs):
    """Median wall seconds of the two whole processes, taking turns."""
    session = os.path.join(panel, "session.json")
    with open(session, "w", encoding="utf-8") as f:
        json.dump({"get_product_list": True}, f)
    env = dict(os.environ, VARDO_PANEL=panel)
    commands = {
        "panelauth": [panelauth, "call", "--session", session, "get_business_plugin"],
        "python": [sys.executable, "-c", PYTHON_PRINTS],
    }
    outputs = {}
    for name, command in commands.items():
        outputs[name] = subprocess.run(command, cwd=panel, env=env, check=True, capture_output=True).stdout
    if outputs["panelauth"] != outputs["python"]:
        sys.exit("panelauth call and Python print different texts")
    samples = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            start = time.perf_counter()
            subprocess.run(command, cwd=panel, env=env, check=True, stdout=subprocess.DEVNULL)
            samples[name].append(time.perf_counter() - start)
    return {name: statistics.median(times) for name, times in samples.items()}


def peak_memory(panelauth, plugins):
    """Peak resident memory of a cold `call get_business_plugin` (it asks the
    sandbox cloud, writes the cache, reads it back and prints it) and the
    size of the cloud's answer, in bytes; and the same for a warm call."""
    with tempfile.TemporaryDirectory(prefix="vardo-membench-") as folder:
        state = os.path.join(folder, "cloud")
        cloud = subprocess.Popen([panelauth, "sandbox", "--port", "0", "--state", state, "--catalogue-size", str(plugins)],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            lines = {}
            deadline = time.time() + 60
            while time.time() < deadline and "account file" not in lines:
                line = cloud.stdout.readline()
                if not line:
                    break
                if ":" in line:
                    key, _, value = line.strip().partition(":")
                    lines[key.strip()] = value.strip()
            api, home, ca = lines["api root"], lines["home site"], lines["CA file"]
            panel = os.path.join(folder, "panel")
            os.makedirs(os.path.join(panel, "data"))
            shutil.copy(os.path.join(state, "account.json"), os.path.join(panel, "data", "userInfo.json"))
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(
                context=ssl.create_default_context(cafile=ca)))
            with opener.open(api + "Plugin/get_product_list", data=b"x=1", timeout=120) as answer:
                answer_size = len(answer.read())
            env = dict(os.environ, VARDO_PANEL=panel, VARDO_CLOUD=api, VARDO_HOME=home, VARDO_CA_FILE=ca)
            session = os.path.join(folder, "session.json")
            peaks = []
            for _ in ("cold", "warm"):
                child = subprocess.Popen([panelauth, "call", "--session", session, "get_business_plugin"], cwd=panel,
                                         env=env, stdout=subprocess.DEVNULL)
                _, status, usage = os.wait4(child.pid, 0)
                if status != 0:
                    sys.exit("panelauth call failed during the memory figure")
                peaks.append(usage.ru_maxrss * 1024)
            return answer_size, peaks[0], peaks[1]
        finally:
            cloud.terminate()
            cloud.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--repetitions", type=int, default=7)
    parser.add_argument("--plugins", type=int, default=5000)
    parser.add_argument("--memory-plugins", type=int, default=65000, help="catalogue size for about 15 MB")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions: a smoke run")
    parser.add_argument("--memory-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    # The benchmarks run their children from folders of their own.
    args.build = os.path.abspath(args.build)
    panelauth_bin = os.path.join(args.build, "panelauth")
    if args.memory_only:
        # A child's peak counts the memory of the process it was started from
        # (until its exec): measured from this small process, not the bench's.
        print(json.dumps(peak_memory(panelauth_bin, args.memory_plugins)))
        return

    import VardoPanel  # noqa: E402  (the stand-ins, then the extension)
    import public  # noqa: E402
    import panelAuth  # noqa: E402
    reps = 2 if args.quick else args.repetitions
    calls = 5 if args.quick else 30
    native_bench = os.path.join(args.build, "bench", "catalogue_bench")

    home = os.getcwd()
    rows = []
    with tempfile.TemporaryDirectory(prefix="vardo-pybench-") as panel:
        os.makedirs(os.path.join(panel, "data"))
        path = os.path.join(panel, "data", "product_list.pl")
        value = catalogue(args.plugins)
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(value))
        size = os.path.getsize(path)
        last = value[-1]["name"]
        os.chdir(panel)
        os.environ["VARDO_PANEL"] = panel
        # Refreshed earlier in this session: every call reads the cache file.
        VardoPanel.session["get_product_list"] = True
        api = panelAuth.panelAuth()
        assert api.get_business_plugin(None) == value
        assert api.get_plugin_info(last) == value[-1]

        def python_read():
            with open("data/product_list.pl", encoding="utf-8") as f:
                return json.loads(f.read())

        def host_read():
            # The host's readFile alone: the extension reads the file through it,
            # and Python's own read is the same open + read.
            return public.readFile("data/product_list.pl")

        def python_scan():
            for record in python_read():
                if record["name"] == last:
                    return record
            return None

        timed = interleaved({
            "python_read": python_read,
            "extension": lambda: api.get_business_plugin(None),
            "python_scan": python_scan,
            "extension_info": lambda: api.get_plugin_info(last),
            "python_dumps": lambda: json.dumps(value),
            "host_read": host_read,
        }, calls, reps)
        fault_cost = page_fault_seconds()
        python_faults = faults_per_call(python_read, calls)
        native = native_figures(native_bench, reps)
        processes = process_figures(panelauth_bin, panel, 5 if args.quick else 21)
        os.chdir(home)
    measured = subprocess.run([sys.executable, os.path.abspath(__file__), "--memory-only", "--build", args.build,
                               "--memory-plugins", str(5000 if args.quick else args.memory_plugins)],
                              check=True, capture_output=True, text=True).stdout
    answer_size, cold_peak, warm_peak = json.loads(measured)

    mb = size / 1e6
    ms = lambda s: "%.2f ms" % (s * 1e3)  # noqa: E731
    rows.append(("Warm get_business_plugin, native host, %.1f MB catalogue" % mb, ms(native["warm_get_business_plugin"]),
                 ms(timed["python_read"]) + " Python read + json.loads", native["warm_get_business_plugin"] / timed["python_read"],
                 "<= 0.3"))
    rows.append(("Warm get_business_plugin, Python extension", ms(timed["extension"]),
                 ms(timed["python_read"]) + " Python read + json.loads", timed["extension"] / timed["python_read"], "<= 0.8"))
    rows.append(("Warm get_plugin_info (last of %d), Python extension" % args.plugins, ms(timed["extension_info"]),
                 ms(timed["python_scan"]) + " Python read + json.loads + scan", timed["extension_info"] / timed["python_scan"],
                 "<= 0.8"))
    rows.append(("`panelauth call get_business_plugin`, whole process", ms(processes["panelauth"]),
                 ms(processes["python"]) + " Python process: read, json.loads, print json.dumps",
                 processes["panelauth"] / processes["python"], "<= 0.3"))
    rows.append(("Writer: the module's dumps of the catalogue", ms(native["dumps_catalogue"]),
                 ms(timed["python_dumps"]) + " Python json.dumps", native["dumps_catalogue"] / timed["python_dumps"], "<= 1"))
    rows.append(("Peak memory, `call get_business_plugin`, cold (cloud, cache write, read back, print)",
                 "%.1f MB" % (cold_peak / 1e6), "%.1f MB answer" % (answer_size / 1e6), cold_peak / answer_size, "<= 3"))
    rows.append(("Peak memory, `call get_business_plugin`, warm (cache read back, print)",
                 "%.1f MB" % (warm_peak / 1e6), "%.1f MB answer" % (answer_size / 1e6), warm_peak / answer_size, "(report)"))

    # Not a figure: what is left of both sides' time beyond the file's read,
    # which the extension makes through the host's readFile, as Python does.
    beyond = timed["extension"] - timed["host_read"]
    python_beyond = timed["python_read"] - timed["host_read"]
    if python_beyond > 0:
        rows.append(("The extension beyond the host's readFile, over Python's json.loads beyond the same read",
                     ms(beyond), ms(python_beyond) + " (readFile alone " + ms(timed["host_read"]) + ")",
                     beyond / python_beyond, "(report)"))
    # Not a figure: the state of the machine, which decides how much of
    # Python's read is page faults (the share of its time they take).
    rows.append(("Machine state: page faults of Python's read + json.loads",
                 "%.0f per call at %.2f us" % (python_faults, fault_cost * 1e6), ms(timed["python_read"]) + " per call",
                 python_faults * fault_cost / timed["python_read"], "(report)"))

    table = os.environ.get("VARDO_BENCH_TABLE")
    for figure, value_text, baseline, ratio, target in rows:
        print("%s: %s vs %s -> ratio %.2f (target %s)" % (figure, value_text, baseline, ratio, target))
        if table:
            with open(table, "a", encoding="utf-8") as f:
                f.write("%s\t%s\t%s\t%.2f\t%s\n" % (figure, value_text, baseline, ratio, target))


if __name__ == "__main__":
    main()
