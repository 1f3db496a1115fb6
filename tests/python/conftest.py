"""Fixtures: the sandbox cloud as a process of its own, a panel folder logged
in to its demo account, and the host's stand-in modules emptied per test."""
import json
import os
import queue
import shutil
import ssl
import subprocess
import sys
import threading
import time
import types
import urllib.parse
import urllib.request

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import public  # noqa: E402  (the stand-ins must be importable before panelAuth)
import pluginAuth  # noqa: E402
import VardoPanel  # noqa: E402
import panelAuth as _panelAuth  # noqa: E402


def request(**parameters):
    """A request object as the host's web layer makes it: parameters as attributes."""
    return types.SimpleNamespace(**parameters)


class Cloud:
    """The running sandbox: its printed addresses and its control paths."""

    def __init__(self, process, lines):
        self.process = process
        self.api_root = lines["api root"]
        self.home = lines["home site"]
        self.ca_file = lines["CA file"]
        self.account_file = lines["account file"].split()[0]
        with open(self.account_file, encoding="utf-8") as f:
            self.account = json.load(f)

    def control(self, path, **fields):
        context = ssl.create_default_context(cafile=self.ca_file)
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=context)
        )
        body = urllib.parse.urlencode(fields).encode()
        with opener.open(self.home + path, data=body, timeout=30) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def requests(self):
        """Paths of the cloud requests recorded since the last clear."""
        return [record["path"] for record in self.control("/sandbox/requests")]


def _read_banner(process, deadline_seconds=30):
    """The addresses the sandbox prints once it listens."""
    wanted = ("api root", "home site", "CA file", "account file")
    lines = queue.Queue()

    def pump():
        for line in process.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    found = {}
    deadline = time.monotonic() + deadline_seconds
    while len(found) < len(wanted):
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise RuntimeError("the sandbox printed no addresses in time") from None
        if line is None:
            raise RuntimeError("the sandbox ended: " + process.stderr.read())
        name, sep, value = line.strip().partition(":")
        if sep and name in wanted:
            found[name] = value.strip()
    return found


@pytest.fixture(scope="session")
def cloud(tmp_path_factory):
    binary = os.environ.get("PANELAUTH_BIN")
    if not binary or not os.path.exists(binary):
        pytest.skip("PANELAUTH_BIN does not name the panelauth binary")
    state = tmp_path_factory.mktemp("cloud")
    process = subprocess.Popen(
        [binary, "sandbox", "--port", "0", "--state", str(state)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        yield Cloud(process, _read_banner(process))
    finally:
        process.terminate()
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def host_state():
    """The stand-in host modules, empty; the module keeps the objects it bound."""
    VardoPanel.session.clear()
    VardoPanel.cache.clear()
    public.posts.clear()
    pluginAuth.calls.clear()
    yield types.SimpleNamespace(session=VardoPanel.session, cache=VardoPanel.cache,
                                posts=public.posts, plugin_calls=pluginAuth.calls)


@pytest.fixture
def panel(tmp_path, monkeypatch, cloud, host_state):
    """A panel folder logged in to the sandbox's account, as the working folder."""
    folder = tmp_path / "panel"
    (folder / "data").mkdir(parents=True)
    shutil.copyfile(cloud.account_file, folder / "data" / "userInfo.json")
    monkeypatch.chdir(folder)
    monkeypatch.setenv("VARDO_PANEL", str(folder))
    monkeypatch.setenv("VARDO_HOME", cloud.home)
    monkeypatch.setenv("VARDO_CA_FILE", cloud.ca_file)
    monkeypatch.setenv("VARDO_CLOUD", cloud.api_root)
    cloud.control("/sandbox/fault", mode="none")
    cloud.control("/sandbox/clear")
    return types.SimpleNamespace(path=folder, cloud=cloud, access_key=cloud.account["access_key"],
                                 host=host_state)


@pytest.fixture
def module():
    return _panelAuth


@pytest.fixture
def api():
    return _panelAuth.panelAuth()


SECRET = "k3y" * 11  # an access key that must never show in a text


class FakeCloud:
    """public.httpPost replaced: records what the module posts and answers
    with `answer` (text), or raises `error`."""

    def __init__(self):
        self.answer = "null"
        self.error = None
        self.posts = []

    def __call__(self, url, data):
        self.posts.append((url, data))
        if self.error is not None:
            raise self.error
        return self.answer


@pytest.fixture
def offline(tmp_path, monkeypatch, host_state):
    """A logged-in panel whose cloud is a FakeCloud: no network at all."""
    folder = tmp_path / "panel"
    (folder / "data").mkdir(parents=True)
    record = {"uid": 7, "username": "demo", "access_key": SECRET, "serverid": "s" * 64}
    (folder / "data" / "userInfo.json").write_text(json.dumps(record), encoding="utf-8")
    monkeypatch.chdir(folder)
    monkeypatch.setenv("VARDO_PANEL", str(folder))
    monkeypatch.delenv("VARDO_CLOUD", raising=False)
    monkeypatch.setenv("VARDO_HOME", "https://home.example")
    fake = FakeCloud()
    monkeypatch.setattr(public, "httpPost", fake)
    return types.SimpleNamespace(path=folder, cloud=fake, record=record, host=host_state)
