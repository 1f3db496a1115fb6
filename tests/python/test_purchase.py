"""A plugin purchase from catalogue to paid through `import panelAuth`, driven
the way the host's web layer drives it, against the sandbox cloud over HTTPS;
and the ways a call fails towards the host."""
import json

import pytest

import public
from conftest import request


def during(cloud, step):
    """The result of one step and the cloud paths it requested."""
    cloud.control("/sandbox/clear")
    result = step()
    return result, cloud.requests()


def is_paid(answer):
    return isinstance(answer, dict) and answer.get("status") in (True, 1)


def test_purchase_from_catalogue_to_paid(api, panel):
    cloud, session, cache = panel.cloud, panel.host.session, panel.host.cache

    # 1. The catalogue: asked once per session, then read from its cache file,
    # which holds exactly what json.dumps writes for it.
    catalogue, paths = during(cloud, lambda: api.get_business_plugin(request()))
    assert paths == ["/api/Plugin/get_product_list"]
    assert isinstance(catalogue, list) and catalogue
    assert (panel.path / "data" / "product_list.pl").read_text(encoding="utf-8") == json.dumps(catalogue)
    again, paths = during(cloud, lambda: api.get_business_plugin(request()))
    assert (again, paths) == (catalogue, [])
    assert session["get_product_list"] is True

    # 2. The price by the plugin's name, resolved through the warm catalogue;
    # the identifier is posted as the catalogue holds it (a number).
    plugin = catalogue[0]
    price, paths = during(cloud, lambda: api.get_plugin_price(request(pluginName=plugin["name"])))
    assert paths == ["/api/Plugin/get_product_discount"]
    assert isinstance(price, dict), price
    url, sent = panel.host.posts[-1]
    assert (url, sent["pid"], type(sent["pid"])) == (cloud.api_root + "Plugin/get_product_discount", plugin["id"], int)

    # 3. The payment code: the fields in the order the cloud reads them.
    order, paths = during(cloud, lambda: api.get_buy_code(request(pid=str(plugin["id"]), cycle="1")))
    assert paths == ["/api/Plugin/create_order"]
    url, sent = panel.host.posts[-1]
    assert list(sent) == ["pid", "cycle", "num", "version", "uid", "serverid", "access_key", "os"]
    assert (sent["pid"], sent["num"], sent["version"], sent["os"]) == (str(plugin["id"]), 1, public.version(), "Windows")
    oid = order["oid"]

    # The web layer remembers the pending payment in the process cache, and
    # the purchased list was asked for in this session before the payment.
    cache.set("_buy_code_id", "order-" + oid)
    cache.set("order-" + oid, order)
    api.get_plugin_list(request())
    assert session["get_product_bay"] is True

    # 4. Polling: one request per poll; the paid answer fetches the list anew.
    for polls in range(1, 11):
        answer, paths = during(cloud, lambda: api.check_pay_status(request(id=oid)))
        if is_paid(answer):
            break
        assert paths == ["/api/Plugin/check_product_pays"]
    assert is_paid(answer), answer
    assert paths == ["/api/Plugin/check_product_pays", "/api/Plugin/get_order_list_byuser"]
    assert polls > 1, "the sandbox pays after a few polls"
    assert "get_product_bay" not in session
    assert cache.values == {}, "both payment entries are removed"
    assert panel.host.plugin_calls[-1] == (False, True), "Plugin(False).get_plugin_list(True)"

    # 5. The purchased list holds the plugin, and its cache file is json.dumps of it.
    bought, paths = during(cloud, lambda: api.get_plugin_list(request()))
    assert paths == ["/api/Plugin/get_order_list_byuser"]
    assert plugin["name"] in json.dumps(bought, ensure_ascii=False)
    assert (panel.path / "data" / "product_bay.pl").read_text(encoding="utf-8") == json.dumps(bought)


def unreachable(panel, monkeypatch):
    monkeypatch.setenv("VARDO_CLOUD", "https://127.0.0.1:1/api/")


def html_home_site(panel, monkeypatch):
    panel.cloud.control("/sandbox/fault", mode="html", suffix="/api/Pluginother/create_order", times="1")


def nothing(panel, monkeypatch):
    pass


# (case, set-up, call, exception expected or None for a result, text expected
# in the exception's message or in what the module printed)
FAILURES = [
    ("cloud unreachable: null and the error printed", unreachable,
     lambda api: api.get_business_plugin(request()), None, "URLError"),
    ("cloud unreachable: no payment code", unreachable,
     lambda api: api.get_buy_code(request(pid="1", cycle="1")), "ModuleError", "no payment code"),
    ("missing parameter", nothing,
     lambda api: api.check_pay_status(request()), AttributeError, "'id'"),
    ("parameter that is not a number", nothing,
     lambda api: api.ignore_coupon_time(request(limit_time="soon")), ValueError, "limit_time"),
    ("HTML answer of the home site", html_home_site,
     lambda api: api.create_plugin_other_order(request(pid="1", cycle="1", type="0")), public.PanelError,
     "/api/Pluginother/create_order"),
]


@pytest.mark.parametrize("case, setup, step, error, text", FAILURES, ids=[row[0] for row in FAILURES])
def test_failures_reach_the_host_without_the_access_key(api, panel, module, monkeypatch, capsys,
                                                        case, setup, step, error, text):
    setup(panel, monkeypatch)
    if error is None:
        assert step(api) is None
        seen = capsys.readouterr().out
    else:
        expected = getattr(module, error) if isinstance(error, str) else error
        with pytest.raises(expected) as raised:
            step(api)
        seen = str(raised.value)
    assert text in seen
    out, err = capsys.readouterr()
    assert panel.access_key not in seen + out + err
