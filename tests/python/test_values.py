"""Values and errors crossing between the host's Python objects and the C++
core: maps in order, exact numbers, the caller's dict extended in place,
request objects, the cloud root, and each failure as the host's exception."""
import collections
import json
import time

import pytest

import public
from conftest import SECRET, request

DEFAULT_ROOT = "https://cloud.vardo.example/api/"


@pytest.mark.parametrize("logged_in, envelope", [
    (True, {"uid": 7, "serverid": "s" * 64, "access_key": SECRET, "os": "Windows"}),
    (False, {"uid": 0, "serverid": "", "os": "Windows"}),
], ids=["logged in", "not logged in"])
def test_send_cloud_extends_the_callers_dict_in_place(api, offline, logged_in, envelope):
    if not logged_in:
        (offline.path / "data" / "userInfo.json").unlink()
    note = ("kept", "as given")
    params = {"pid": 5, "note": note}
    offline.cloud.answer = '{"status": true}'
    assert api.send_cloud("get_voucher", params) == {"status": True}
    assert list(params) == ["pid", "note"] + list(envelope)
    assert params["note"] is note, "fields the transport did not change stay the caller's objects"
    assert {k: params[k] for k in envelope} == envelope
    url, posted = offline.cloud.posts[-1]
    assert url == DEFAULT_ROOT + "Plugin/get_voucher"
    assert list(posted) == list(params)


def test_values_cross_exactly_both_ways(api, offline):
    sent = {"big": 2**63 + 5, "low": -(2**63), "float": 0.1, "yes": True, "none": None,
            "text": "插件 é", "nested": {"b": [1, "二", {"c": None}], "a": []}}
    offline.cloud.answer = ('\u3000{"z": 9007199254740993, "m": {"y": 1, "x": 2.5}, '
                            '"l": [true, null, "\\u00e9\\ud83d\\ude00"], "u": 18446744073709551615}\n')
    answer = api.send_cloud("anything", dict(sent))
    posted = offline.cloud.posts[-1][1]
    for key, value in sent.items():
        assert posted[key] == value and type(posted[key]) is type(value), key
    assert list(posted["nested"]) == ["b", "a"]
    assert answer == {"z": 9007199254740993, "m": {"y": 1, "x": 2.5}, "l": [True, None, "é😀"],
                      "u": 18446744073709551615}
    assert list(answer) == ["z", "m", "l", "u"] and list(answer["m"]) == ["y", "x"]
    assert [type(v) for v in answer["l"]] == [bool, type(None), str]


def test_maps_keep_their_own_order_and_json_keys(api, offline):
    reordered = collections.OrderedDict(a=1, b=2)
    reordered.move_to_end("a")
    api.send_cloud("anything", {"reordered": reordered, "keys": {1: "int", 2.5: "float", None: "none"}})
    posted = offline.cloud.posts[-1][1]
    assert list(posted["reordered"]) == ["b", "a"]
    assert posted["keys"] == {"1": "int", "2.5": "float", "null": "none"}


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, object(), b"bytes", "\ud800"],
                         ids=["int past 64 bits", "int below 64 bits", "object", "bytes", "lone surrogate"])
def test_values_with_no_json_form_are_refused_before_posting(api, offline, value):
    with pytest.raises(ValueError):
        api.send_cloud_v2("anything", {"field": value})
    assert offline.cloud.posts == []


@pytest.mark.parametrize("get, posted", [
    (request(pid="12", cycle="3"), {"pid": "12", "cycle": "3"}),
    (request(pid=12, cycle=3.0), {"pid": "12", "cycle": "3.0"}),
    (request(pid="1", cycle="1", coupon=None), {"pid": "1", "cycle": "1", "coupon": "None"}),
], ids=["text", "other values as str()", "present whatever the value"])
def test_request_objects_are_read_by_attribute_as_text(api, offline, get, posted):
    offline.cloud.answer = '{"oid": "9", "data": "qr"}'
    assert api.get_buy_code(get) == {"oid": "9", "data": "qr"}
    body = offline.cloud.posts[-1][1]
    assert {k: body[k] for k in posted} == posted


class Slotted:
    __slots__ = ("pid",)


@pytest.mark.parametrize("get", [{"pid": "1"}, Slotted(), 5], ids=["dict", "no instance attributes", "int"])
def test_request_objects_without_attributes_are_refused(api, offline, get):
    with pytest.raises(TypeError):
        api.get_buy_code(get)
    assert offline.cloud.posts == []


@pytest.mark.parametrize("env, attribute, root", [
    (None, None, DEFAULT_ROOT),
    ("https://env.example/api/", None, "https://env.example/api/"),
    (None, "https://attr.example/api/", "https://attr.example/api/"),
    ("https://env.example/api/", "https://attr.example/api/", "https://env.example/api/"),
], ids=["default", "environment", "module attribute", "environment wins"])
def test_cloud_root_is_read_at_call_time(api, offline, module, monkeypatch, env, attribute, root):
    if env:
        monkeypatch.setenv("VARDO_CLOUD", env)
    if attribute:
        monkeypatch.setattr(module, "CLOUD_API_ROOT", attribute)
    for call, path in [(lambda: api.get_coupon_list(request()), "Plugin/get_coupon_list"),
                       (lambda: api.get_credits(request()), "v2/user/get_credits")]:
        call()
        assert offline.cloud.posts[-1][0] == root + path


def test_format_date_is_asked_by_keyword(api, offline):
    limit = int(time.time()) + 3600
    result = api.ignore_coupon_time(request(limit_time=str(limit)))
    assert result["status"] is True
    assert public.format_date(times=limit) in result["msg"]
    assert (offline.path / "data" / "ignore_coupon_time.pl").read_text() == str(limit)


class ForgetfulSession(dict):
    """Claims every key and holds none: removing raises KeyError."""

    def __contains__(self, key):
        return True


def unbound_session(module, monkeypatch, offline):
    monkeypatch.delattr(module, "session")


def forgetful_session(module, monkeypatch, offline):
    monkeypatch.setattr(module, "session", ForgetfulSession())


def host_raises_panel_error(module, monkeypatch, offline):
    def refuse(key):
        raise public.PanelError("no home configured")
    monkeypatch.setattr(public, "GetConfigValue", refuse)


def interrupted_post(module, monkeypatch, offline):
    offline.cloud.error = KeyboardInterrupt()


# (case, set-up, call, exception the host gets, text in its message)
ERRORS = [
    ("unbound session", unbound_session, lambda api: api.flush_pay_status(request()), "ModuleError", "session"),
    ("session KeyError", forgetful_session, lambda api: api.flush_pay_status(request()), KeyError,
     "get_product_bay"),
    ("host's PanelError unchanged", host_raises_panel_error,
     lambda api: api.get_order_stat(request(oid="1", type="0")), public.PanelError, "no home configured"),
    ("answer without a field", lambda *_: None, lambda api: api.check_pay_status(request(id="1")),
     "ModuleError", "status"),
    ("interrupt inside a transport", interrupted_post, lambda api: api.get_coupon_list(request()),
     KeyboardInterrupt, ""),
]


@pytest.mark.parametrize("case, setup, step, error, text", ERRORS, ids=[row[0] for row in ERRORS])
def test_errors_reach_the_host_as_its_exceptions(api, offline, module, monkeypatch, case, setup, step, error, text):
    offline.cloud.answer = '{"msg": "no status here"}'
    setup(module, monkeypatch, offline)
    expected = getattr(module, error) if isinstance(error, str) else error
    with pytest.raises(expected) as raised:
        step(api)
    assert text in str(raised.value)
    assert SECRET not in str(raised.value)


@pytest.mark.parametrize("error", [ConnectionError("cloud down"), ConnectionError("refused for " + SECRET)],
                         ids=["plain", "message holding the access key"])
def test_the_printed_error_is_the_hosts_description_without_the_key(api, offline, capsys, error):
    offline.cloud.error = error
    assert api.send_cloud("get_product_list", {}) is None
    printed = capsys.readouterr().out
    assert "Traceback" in printed and "ConnectionError:" in printed, "get_error_info saw the handled exception"
    assert SECRET not in printed


def test_module_error_is_an_exception_of_the_module(module):
    assert issubclass(module.ModuleError, Exception) and module.ModuleError.__module__ == "panelAuth"
    assert json.dumps(module.CLOUD_API_ROOT) == json.dumps(DEFAULT_ROOT)
