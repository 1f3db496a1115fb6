#!/usr/bin/env python3
"""Resident memory under concurrent calls, with 2, 4, 16 and 32 threads:

  1. `panelauth serve --sandbox`, browsers (one thread each, own session)
     reading a stored 5,000-plugin catalogue (about 1.4 MB) through
     get_business_plugin: serve's VmRSS after a warm-up and after N more calls;
  2. the extension in a Python process of its own per thread count, rounds
     of new threads (a threaded web server's thread per request) each making
     a few calls that decode small documents (a cloud answer, a stored
     catalogue): the process's VmRSS after a warm-up and after N more rounds.

Each figure is the ratio of the RSS after the further calls to the RSS after
the warm-up: 1.00 is memory that has levelled off.

    bench/memory_bench.py [--build build/release] [--panelauth PATH] [--pylib DIR] [--quick]

Prints one line per figure; with VARDO_BENCH_TABLE set, also appends the rows
(figure, value, baseline, ratio, target; tab-separated) that bench/run prints.
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import catalogue  # noqa: E402  the same records as every catalogue benchmark
THREADS = (2, 4, 16, 32)
TARGET = "<= 1.05"


def rss_kib(pid="self"):
    with open("/proc/%s/status" % pid, encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %s" % pid)


def in_threads(count, work):
    """`work(i)` in `count` threads at once; the first exception, raised."""
    errors = []

    def run(i):
        try:
            work(i)
        except Exception as e:  # noqa: BLE001 (raised below)
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


# ---- serve ----

class Browser:
    """A logged-in browser of a serve on 127.0.0.1 (plain HTTP), keep-alive."""

    def __init__(self, login_url):
        parts = urllib.parse.urlsplit(login_url)
        self.connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=60)
        self.connection.request("GET", parts.path + "?" + parts.query)
        answer = self.connection.getresponse()
        answer.read()
        self.cookie = answer.getheader("Set-Cookie").split(";")[0]
        # The anti-forgery token comes once, in the login's redirect: /#csrf=TOKEN.
        self.csrf = urllib.parse.parse_qs(urllib.parse.urlsplit(answer.getheader("Location")).fragment)["csrf"][0]

    def call(self, operation):
        self.connection.request("POST", "/api/op/" + operation, body=b"", headers={
            "Cookie": self.cookie, "X-CSRF-Token": self.csrf,
            "Content-Type": "application/x-www-form-urlencoded"})
        answer = self.connection.getresponse()
        body = answer.read()
        if answer.status != 200:
            raise RuntimeError("%s: status %d" % (operation, answer.status))
        return body


def spread(browsers, count, calls, least):
    """`calls` calls of get_business_plugin in all by the first `count` browsers at once."""
    def work(i):
        for _ in range(calls // count + (1 if i < calls % count else 0)):
            if len(browsers[i].call("get_business_plugin")) < least:
                raise RuntimeError("get_business_plugin gave less than the catalogue")
    in_threads(count, work)


def serve_figure(panelauth, count, plugins, warm_calls, more_calls):
    folder = tempfile.mkdtemp(prefix="vardo-bench-memory-")
    process = None
    try:
        panel = os.path.join(folder, "panel")
        os.makedirs(panel)
        process = subprocess.Popen([panelauth, "serve", "--sandbox", "--port", "0", "--panel", panel,
                                    "--log", os.path.join(folder, "access.log")],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        login = None
        deadline = time.monotonic() + 30
        while login is None and time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError("serve ended at start")
            if line.startswith("login URL:"):
                login = line.split(":", 1)[1].strip()
        threading.Thread(target=process.stdout.read, daemon=True).start()
        if login is None:
            raise RuntimeError("serve printed no login URL")
        browsers = [Browser(login) for _ in range(max(THREADS))]
        for b in browsers:
            b.call("get_business_plugin")  # the session's refresh from the cloud
        text = json.dumps(catalogue(plugins), ensure_ascii=False)
        with open(os.path.join(panel, "data", "product_list.pl"), "w", encoding="utf-8") as f:
            f.write(text)
        least = len(text.encode("utf-8")) // 2
        # Every worker once, then the warm-up at this count.
        spread(browsers, len(browsers), 2 * len(browsers), least)
        spread(browsers, count, warm_calls, least)
        warm = rss_kib(process.pid)
        spread(browsers, count, more_calls, least)
        after = rss_kib(process.pid)
        return warm, after
    finally:
        if process is not None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(folder, ignore_errors=True)


# ---- the extension, in a process of its own ----

def extension_child(threads, warm_rounds, more_rounds):
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))  # the stand-in host modules
    folder = tempfile.mkdtemp(prefix="vardo-bench-memory-")
    try:
        os.makedirs(os.path.join(folder, "data"))
        with open(os.path.join(folder, "data", "userInfo.json"), "w", encoding="utf-8") as f:
            json.dump({"uid": 7, "username": "demo", "access_key": "k" * 32, "serverid": "s" * 64}, f)
        with open(os.path.join(folder, "data", "product_list.pl"), "w", encoding="utf-8") as f:
            json.dump(catalogue(60), f)
        os.chdir(folder)
        os.environ["VARDO_PANEL"] = folder
        os.environ["VARDO_HOME"] = "https://home.example"
        os.environ.pop("VARDO_CLOUD", None)
        import public  # noqa: E402  (the stand-ins before panelAuth)
        import pluginAuth  # noqa: E402,F401
        import VardoPanel  # noqa: E402
        import panelAuth  # noqa: E402

        answer = json.dumps({"status": True, "data": [
            {"id": i, "name": "coupon_%d" % i, "title": "代金券 %d，满 100 可用" % i, "money": i * 1.5}
            for i in range(40)]})

        def post(url, data):
            time.sleep(0)  # a real post waits on the network: other threads run meanwhile
            return answer

        public.httpPost = post
        VardoPanel.session["get_product_list"] = True
        api = panelAuth.panelAuth()

        def work(_):
            for _ in range(4):
                api.send_cloud_v2("coupon/get_list", {"page": 1})
                api.get_plugin_info("plugin_59")

        for _ in range(warm_rounds):
            in_threads(threads, work)
        warm = rss_kib()
        for _ in range(more_rounds):
            in_threads(threads, work)
        print(json.dumps({"warm": warm, "after": rss_kib()}))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def extension_figure(pylib, threads, warm_rounds, more_rounds):
    env = dict(os.environ, PYTHONPATH=pylib, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--extension-child", str(threads),
                           str(warm_rounds), str(more_rounds)], env=env, capture_output=True, text=True,
                          timeout=600, check=False)
    if done.returncode != 0:
        raise RuntimeError("the extension's run failed:\n" + done.stderr)
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    return figures["warm"], figures["after"]


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--extension-child":
        extension_child(*(int(a) for a in sys.argv[2:]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--panelauth", help="default: BUILD/panelauth")
    parser.add_argument("--pylib", help="the extension's folder; default: BUILD/python/lib")
    parser.add_argument("--quick", action="store_true", help="fewer calls: a smoke run")
    args = parser.parse_args()
    panelauth = args.panelauth or os.path.join(args.build, "panelauth")
    pylib = args.pylib or os.path.join(args.build, "python", "lib")
    serve_calls = (64, 64) if args.quick else (512, 512)
    rounds = (5, 20) if args.quick else (100, 200)

    rows = []
    for count in THREADS:
        warm, after = serve_figure(panelauth, count, 5000, *serve_calls)
        rows.append(("Memory: serve's RSS, get_business_plugin (5,000 plugins), %d browsers, %d calls after the "
                     "warm-up" % (count, serve_calls[1]), "%.0f MiB" % (after / 1024),
                     "%.0f MiB after the warm-up" % (warm / 1024), after / warm, TARGET))
    for threads in THREADS:
        warm, after = extension_figure(pylib, threads, *rounds)
        rows.append(("Memory: the extension's host RSS, %d threads, %d rounds of new threads after the warm-up"
                     % (threads, rounds[1]), "%.1f MiB" % (after / 1024),
                     "%.1f MiB after the warm-up" % (warm / 1024), after / warm, TARGET))

    table = os.environ.get("VARDO_BENCH_TABLE")
    for figure, value_text, baseline, ratio, target in rows:
        print("%s: %s vs %s -> ratio %.2f (target %s)" % (figure, value_text, baseline, ratio, target))
        if table:
            with open(table, "a", encoding="utf-8") as f:
                f.write("%s\t%s\t%s\t%.2f\t%s\n" % (figure, value_text, baseline, ratio, target))


if __name__ == "__main__":
    main()
