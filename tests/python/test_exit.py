"""A host that returns from its main program while daemon threads are inside
the module's operations (as web.py's threaded server leaves them) exits as its
main program says: no crash, no abort, nothing printed about it."""
import json
import os
import subprocess
import sys
import textwrap

import panelAuth
from conftest import HERE

# The host: a cloud that takes connections and never answers, threads waiting
# on it, threads calling local operations (files, session, clock, print) in a
# loop. The main program ends once the cloud holds every waiting thread's
# connection and every loop has made its first call; half of the waits end as
# it does (their requests fail, and the module reports the failure).
HOST = textwrap.dedent("""
    import os, socket, sys, threading, types
    import VardoPanel, panelAuth

    waiting, looping = int(sys.argv[1]), int(sys.argv[2])
    cloud = socket.socket()
    cloud.bind(("127.0.0.1", 0))
    cloud.listen(waiting)
    cloud.settimeout(60)
    os.environ["VARDO_CLOUD"] = "https://127.0.0.1:%d/api/" % cloud.getsockname()[1]
    VardoPanel.session["get_product_list"] = True
    api = panelAuth.panelAuth()

    LOCAL = [lambda: api.get_business_plugin(None),
             lambda: api.get_ignore_time(None),
             lambda: api.ignore_coupon_time(types.SimpleNamespace(limit_time="-100")),
             lambda: api.get_serverid(False),
             lambda: api.send_cloud("get_product_list", None)]  # prints its failure
    called = threading.Semaphore(0)

    def loop(operation):
        operation()
        called.release()
        while True:
            operation()

    for i in range(waiting):
        threading.Thread(target=api.send_cloud, args=("get_product_list", {"n": i}), daemon=True).start()
    for i in range(looping):
        threading.Thread(target=loop, args=(LOCAL[i % len(LOCAL)],), daemon=True).start()
    held = [cloud.accept()[0] for _ in range(waiting)]
    for _ in range(looping):
        called.acquire()
    for connection in held[::2]:
        connection.close()  # these requests fail now, while the host exits
    sys.exit(int(sys.argv[3]))
""")

RUNS = 10


def test_a_host_exits_cleanly_with_calls_in_flight(tmp_path):
    panel = tmp_path / "panel"
    (panel / "data").mkdir(parents=True)
    record = {"uid": 7, "username": "demo", "access_key": "k" * 32, "serverid": "s" * 64}
    (panel / "data" / "userInfo.json").write_text(json.dumps(record), encoding="utf-8")
    catalogue = [{"id": i, "name": "plugin%d" % i, "price": {"1": 9.9}} for i in range(200)]
    (panel / "data" / "product_list.pl").write_text(json.dumps(catalogue), encoding="utf-8")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(panelAuth.__file__), HERE]),
               VARDO_PANEL=str(panel), VARDO_TIMEOUT="60")
    outcomes = []
    for run in range(RUNS):
        status = run % 3  # the main program's own status is the process's
        done = subprocess.run([sys.executable, "-c", HOST, "4", "8", str(status)], cwd=panel, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=60)
        outcomes.append((done.returncode, done.stderr))
    assert outcomes == [(run % 3, "") for run in range(RUNS)]
