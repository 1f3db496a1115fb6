"""Loading the module into the host's runtime, and calling its operations with
the host's conventions: positional or keyword arguments, the wrong count
refused before anything runs."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import panelAuth
from conftest import HERE, request

# What each fresh interpreter reports: whether the import worked and, if it
# did, which host names it bound and what an operation needing the session did.
PROBE = textwrap.dedent("""
    import json
    report = {}
    try:
        import panelAuth
    except ImportError as error:
        report["import"] = type(error).__name__ + ": " + str(error)
    else:
        report["import"] = "ok"
        report["bound"] = [n for n in ("public", "Plugin", "session", "cache") if hasattr(panelAuth, n)]
        try:
            panelAuth.panelAuth().flush_pay_status(None)
            report["flush"] = "returned"
        except Exception as error:
            report["flush"] = type(error).__name__
    print(json.dumps(report))
""")

STAND_IN = {name: open(os.path.join(HERE, name + ".py"), encoding="utf-8").read()
            for name in ("public", "pluginAuth", "VardoPanel")}

# (case, host modules present (name -> source), expected report)
LOADINGS = [
    ("the whole host", STAND_IN,
     {"import": "ok", "bound": ["public", "Plugin", "session", "cache"], "flush": "returned"}),
    ("no VardoPanel", {"public": STAND_IN["public"], "pluginAuth": STAND_IN["pluginAuth"]},
     {"import": "ok", "bound": ["public", "Plugin"], "flush": "ModuleError"}),
    ("VardoPanel failing at its own import", dict(STAND_IN, VardoPanel="raise RuntimeError('no database')"),
     {"import": "ok", "bound": ["public", "Plugin"], "flush": "ModuleError"}),
    ("VardoPanel without a cache", dict(STAND_IN, VardoPanel="session = {}"),
     {"import": "ok", "bound": ["public", "Plugin", "session"], "flush": "returned"}),
    ("no public", {"pluginAuth": STAND_IN["pluginAuth"], "VardoPanel": STAND_IN["VardoPanel"]},
     {"import": "ImportError: panelAuth needs the host module 'public' "
                "(ModuleNotFoundError: No module named 'public')"}),
    ("pluginAuth without Plugin", dict(STAND_IN, pluginAuth="calls = []"),
     {"import": "ImportError: cannot import name 'Plugin' from 'pluginAuth'"}),
]


@pytest.mark.parametrize("case, modules, expected", LOADINGS, ids=[row[0] for row in LOADINGS])
def test_loading_binds_the_host_modules(tmp_path, case, modules, expected):
    host = tmp_path / "host"
    host.mkdir()
    for name, source in modules.items():
        (host / (name + ".py")).write_text(source, encoding="utf-8")
    panel = tmp_path / "panel"
    panel.mkdir()  # not logged in: the refresh asks nothing of the cloud
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(panelAuth.__file__), str(host)]),
               VARDO_PANEL=str(panel), VARDO_CLOUD="https://127.0.0.1:1/api/")
    done = subprocess.run([sys.executable, "-c", PROBE], cwd=panel, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == expected


# (operation, positional arguments, keyword arguments)
WRONG_ARGUMENTS = [
    ("get_ad_list", (request(),), {}),
    ("create_serverid", (), {}),
    ("check_pay_status", (), {}),
    ("check_pay_status", (request(id="1"), request()), {}),
    ("check_pay_status", (), {"params": request(id="1")}),
    ("get_serverid", (False, 1), {}),
    ("get_plugin_info", (), {}),
    ("send_cloud", ("get_product_list",), {}),
    ("send_cloud_suite", ("get_suite_list", {}), {"module": "x"}),
]


@pytest.mark.parametrize("name, args, kwargs", WRONG_ARGUMENTS,
                         ids=[f"{n}{len(a)}+{','.join(k)}" for n, a, k in WRONG_ARGUMENTS])
def test_wrong_arguments_are_refused_before_the_body_runs(api, offline, capsys, name, args, kwargs):
    with pytest.raises(TypeError):
        getattr(api, name)(*args, **kwargs)
    assert offline.cloud.posts == []
    assert capsys.readouterr() == ("", "")


def test_arguments_by_keyword_under_their_names(api, offline):
    offline.cloud.answer = json.dumps([{"id": 5, "name": "waf"}, {"id": 6, "name": "backup"}])
    first = api.get_serverid()
    assert len(first) == 64 and api.get_serverid(force=False) == first
    renewed = api.get_serverid(force=True)
    assert renewed != first and api.get_serverid() == renewed

    assert api.get_plugin_info(pluginName="backup") == {"id": 6, "name": "backup"}
    params = {"a": "1"}
    assert api.send_cloud(module="get_product_list", params=params)[0]["name"] == "waf"
    assert offline.cloud.posts[-1][0].endswith("/Plugin/get_product_list")
    with pytest.raises(AttributeError):
        api.check_pay_status(get=request())


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class Slotted:
    __slots__ = ()


@pytest.mark.parametrize("get", [None, {"a": 1}, 5, request(pid=Unprintable()), Slotted()],
                         ids=["None", "dict", "int", "attribute without str()", "no attributes"])
def test_create_serverid_never_reads_its_argument(api, offline, get):
    assert api.create_serverid(get) == offline.record
    assert api.create_serverid(get=get) == offline.record


def test_the_class_refuses_subclasses():
    # An override would be bypassed: operations call one another inside the module.
    with pytest.raises(TypeError):
        type("Custom", (panelAuth.panelAuth,), {"send_cloud": lambda self, module, params: None})


def test_every_operation_of_the_command_is_a_method():
    # The command line lists the registry; the host must find each by name.
    binary = os.environ.get("PANELAUTH_BIN")
    if not binary:
        pytest.skip("PANELAUTH_BIN does not name the panelauth binary")
    listing = subprocess.run([binary, "call", "--help"], capture_output=True, text=True, timeout=30).stdout
    # Each operation's line starts two spaces in; its summary follows, further in.
    lines = listing.split("Operations", 1)[1].split("\nExit status", 1)[0].splitlines()[1:]
    names = [line.split()[0] for line in lines if line.startswith("  ") and not line.startswith("   ")]
    assert "get_apply_copon" in names and "get_pay_unbind_count" in names, listing
    assert [n for n in names if not callable(getattr(panelAuth.panelAuth, n, None))] == []
    assert panelAuth.panelAuth._panelAuth__product_id == "100000030"
