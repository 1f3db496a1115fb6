"""The installation identifier's first write through the Python host: made
with the interpreter's os module only where no sid.pl is, so that calls
running at once on a fresh installation all use the first one stored."""
import json
import os
import stat
import sys
import tempfile
import threading

import pytest

import public


@pytest.fixture
def fresh(offline):
    """The offline panel without an identifier: no sid.pl, none in the record."""
    record = dict(offline.record)
    del record["serverid"]
    (offline.path / "data" / "userInfo.json").write_text(json.dumps(record), encoding="utf-8")
    return offline


def sid_file(panel):
    return panel.path / "data" / "sid.pl"


def test_the_first_identifier_is_made_whole_and_kept(api, fresh, monkeypatch):
    written = []
    monkeypatch.setattr(public, "writeFile", lambda path, text, mode="w": written.append(path))
    first = api.get_serverid()
    assert len(first) == 64
    assert sid_file(fresh).read_text(encoding="utf-8") == first
    assert stat.S_IMODE(os.stat(sid_file(fresh)).st_mode) == 0o644
    assert written == [], "made by the module's own create, not public.writeFile"
    assert sorted(os.listdir(fresh.path / "data")) == ["sid.pl", "userInfo.json"], "no temporary file is left"
    assert api.get_serverid() == first


def test_a_caller_that_comes_second_takes_the_first_ones_identifier(api, fresh, monkeypatch):
    winner = "w" * 64
    real_mkstemp = tempfile.mkstemp

    def another_caller_first(*args, **kwargs):
        # Another caller's identifier lands after this one found no file.
        if not sid_file(fresh).exists():
            sid_file(fresh).write_text(winner, encoding="utf-8")
        return real_mkstemp(*args, **kwargs)

    monkeypatch.setattr(tempfile, "mkstemp", another_caller_first)
    fresh.cloud.answer = json.dumps({"status": True})
    api.send_cloud("get_product_list", {})
    assert fresh.cloud.posts[-1][1]["serverid"] == winner
    assert sid_file(fresh).read_text(encoding="utf-8") == winner
    record = json.loads((fresh.path / "data" / "userInfo.json").read_text(encoding="utf-8"))
    assert record["serverid"] == winner
    assert sorted(os.listdir(fresh.path / "data")) == ["sid.pl", "userInfo.json"]


def test_threads_at_once_send_one_identifier(api, fresh):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # the GIL changes hands as often as it can
    fresh.cloud.answer = json.dumps({"status": True})
    start = threading.Barrier(16)
    ids = []

    def first_call(n):
        start.wait()
        if n % 2:
            ids.append(api.get_serverid())
        else:
            api.send_cloud("get_product_list", {})

    try:
        threads = [threading.Thread(target=first_call, args=(n,)) for n in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    stored = sid_file(fresh).read_text(encoding="utf-8")
    assert set(ids) == {stored}
    assert {data["serverid"] for _, data in fresh.cloud.posts} == {stored}
    assert len(fresh.cloud.posts) == 8
