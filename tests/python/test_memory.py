"""The host process's memory while many threads call the extension at once:
after a warm-up, a fixed number of further calls must not raise the resident
memory beyond a bound, whatever the number of threads."""
import json
import os
import threading
import time

import pytest

import public
from conftest import request

CALLS = 2  # per thread
WARM_UP_ROUNDS = 6
MORE_ROUNDS = 30  # after the warm-up

# Small documents, as the cloud answers them and as the store keeps them.
ANSWER = json.dumps({"status": True, "data": [
    {"id": i, "name": "coupon_%d" % i, "title": "代金券 %d，满 100 可用" % i, "money": i * 1.5,
     "endtime": 1767225600 + i, "plugins": ["plugin_%d" % j for j in range(i % 5)]}
    for i in range(40)]})
CATALOGUE = json.dumps([
    {"id": 100000000 + i, "name": "plugin_%d" % i, "title": "插件 %d 网站防火墙与监控" % i,
     "version": "2.5.%d" % (i % 10), "type": 8, "price": {"1": 29.9, "3": 83.7, "12": 299.0}}
    for i in range(60)])


def resident_kib():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def call_together(api, threads, rounds):
    """Rounds of `threads` new threads calling at once, each ended before the
    next round: a threaded web server's thread per request."""
    failures = []

    def work():
        try:
            for _ in range(CALLS):
                answer = api.send_cloud_v2("coupon/get_list", {"page": 1})
                assert answer["status"] is True and len(answer["data"]) == 40
                record = api.get_plugin_info("plugin_59")
                assert record is not None and record["id"] == 100000059
        except Exception as e:  # noqa: BLE001 (reported below, with the thread's failure)
            failures.append(repr(e))

    for _ in range(rounds):
        workers = [threading.Thread(target=work) for _ in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert failures == []


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the pool is off under AddressSanitizer, whose quarantine of freed blocks "
                           "grows the resident memory by itself")
@pytest.mark.parametrize("threads", [2, 4, 16, 32])
def test_resident_memory_levels_off_whatever_the_number_of_threads(api, offline, monkeypatch, threads):
    def post(url, data):
        time.sleep(0)  # as a real post waits on the network, other threads run meanwhile
        return ANSWER

    # A cloud that records nothing: the fixture's keeps every post.
    monkeypatch.setattr(public, "httpPost", post)
    (offline.path / "data" / "product_list.pl").write_text(CATALOGUE, encoding="utf-8")
    offline.host.session["get_product_list"] = True
    call_together(api, threads, WARM_UP_ROUNDS)
    warm = resident_kib()
    call_together(api, threads, MORE_ROUNDS)
    grown = resident_kib() - warm
    # What each thread keeps (texts, two batches of blocks per size) is
    # reached in the warm-up; before the pool's hand-over was bounded, the
    # process grew with every call once more than two threads decoded.
    assert grown <= 4 * 1024, "grew by %d KiB from %d KiB" % (grown, warm)
