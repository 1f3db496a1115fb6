"""Values and errors crossing between the host's Python objects and the C++
core: maps in order, exact numbers, the caller's dict extended in place,
request objects, the cloud root, and each failure as the host's exception."""
import collections
import collections.abc
import gc
import json
import random
import time
import urllib.parse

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
    sent = {"big": 2**63 + 5, "low": -(2**63), "huge": 10**40 + 1, "negative huge": -(2**64) - 1, "float": 0.1, "yes": True, "none": None,
            "text": "插件 é", "nested": {"b": [1, "二", {"c": None}], "a": []}}
    offline.cloud.answer = ('\u3000{"z": 9007199254740993, "m": {"y": 1, "x": 2.5}, '
                            '"l": [true, null, "\\u00e9\\ud83d\\ude00"], "u": 18446744073709551615, '
                            '"h": -1000000000000000000000000000000000000001}\n')
    answer = api.send_cloud("anything", dict(sent))
    posted = offline.cloud.posts[-1][1]
    for key, value in sent.items():
        assert posted[key] == value and type(posted[key]) is type(value), key
    assert list(posted["nested"]) == ["b", "a"]
    assert answer == {"z": 9007199254740993, "m": {"y": 1, "x": 2.5}, "l": [True, None, "é😀"],
                      "u": 18446744073709551615, "h": -(10**39) - 1}
    assert type(answer["h"]) is int
    assert list(answer) == ["z", "m", "l", "u", "h"] and list(answer["m"]) == ["y", "x"]
    assert [type(v) for v in answer["l"]] == [bool, type(None), str]


def test_maps_keep_their_own_order_and_json_keys(api, offline):
    reordered = collections.OrderedDict(a=1, b=2)
    reordered.move_to_end("a")
    api.send_cloud("anything", {"reordered": reordered, "keys": {1: "int", 2.5: "float", None: "none"}})
    posted = offline.cloud.posts[-1][1]
    assert list(posted["reordered"]) == ["b", "a"]
    assert posted["keys"] == {"1": "int", "2.5": "float", "null": "none"}


@pytest.mark.parametrize("value", [object(), b"bytes", "\ud800"], ids=["object", "bytes", "lone surrogate"])
def test_values_with_no_json_form_are_refused_before_posting(api, offline, value):
    with pytest.raises(ValueError):
        api.send_cloud_v2("anything", {"field": value})
    assert offline.cloud.posts == []


# Every transport, and each kind of params that is no map: None must not
# become an empty map that gets posted.
NOT_A_MAP = [("send_cloud", None), ("send_cloud", 3), ("send_cloud_pro", [1, "a"]), ("send_cloud_v2", 3),
             ("send_cloud_wpanel", None), ("send_cloud_suite", "text")]


@pytest.mark.parametrize("name, params", NOT_A_MAP, ids=[f"{n}({p!r})" for n, p in NOT_A_MAP])
def test_transports_answer_null_for_params_that_are_no_map(api, offline, capsys, name, params):
    offline.cloud.answer = '{"status": true}'
    assert getattr(api, name)("get_product_list", params) is None
    assert offline.cloud.posts == []
    printed = capsys.readouterr().out
    if name == "send_cloud":
        assert printed, "send_cloud reports its failure"
    assert SECRET not in printed


class Storage(dict):
    """A request object as dict-based web frameworks make it: the parameters
    are the items, read as attributes; its __dict__ stays empty."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value


class Parameters(collections.abc.Mapping):
    """A mapping that is no dict."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


def storage_with_attribute():
    get = Storage({"pid": "1", "cycle": "1", 7: "not a name"})
    object.__setattr__(get, "cycle", "6")  # an instance attribute is found before the item
    return get


@pytest.mark.parametrize("get, posted", [
    (request(pid="12", cycle="3"), {"pid": "12", "cycle": "3"}),
    (request(pid=12, cycle=3.0), {"pid": "12", "cycle": "3.0"}),
    (request(pid="1", cycle="1", coupon=None), {"pid": "1", "cycle": "1", "coupon": "None"}),
    (Storage(pid=12, cycle="3", coupon=None), {"pid": "12", "cycle": "3", "coupon": "None"}),
    (storage_with_attribute(), {"pid": "1", "cycle": "6"}),
    ({"pid": "2", "cycle": "1"}, {"pid": "2", "cycle": "1"}),
    (Parameters(pid="3", cycle="1"), {"pid": "3", "cycle": "1"}),
], ids=["text", "other values as str()", "present whatever the value", "dict with attribute access",
        "its instance attributes too", "dict", "mapping"])
def test_request_parameters_are_read_as_text(api, offline, get, posted):
    offline.cloud.answer = '{"oid": "9", "data": "qr"}'
    assert api.get_buy_code(get) == {"oid": "9", "data": "qr"}
    body = offline.cloud.posts[-1][1]
    assert {k: body[k] for k in posted} == posted


def test_a_parameter_missing_from_a_mapping_is_missing(api, offline):
    with pytest.raises(AttributeError, match="'id'"):
        api.check_pay_status(Storage(wxoid="1"))
    assert offline.cloud.posts == []


class Slotted:
    __slots__ = ("pid",)


@pytest.mark.parametrize("get", [Slotted(), 5], ids=["no instance attributes", "int"])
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
    """Claims every key, holds none and forgets what is set: removing raises KeyError."""

    def __contains__(self, key):
        return True

    def __setitem__(self, key, value):
        pass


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


def panel_path_not_text(module, monkeypatch, offline):
    monkeypatch.setattr(public, "get_panel_path", lambda: 5)


def host_raises_its_own_error(module, monkeypatch, offline):
    def refuse(key):
        raise LookupError("no such setting: " + key)
    monkeypatch.setattr(public, "GetConfigValue", refuse)


# (case, set-up, call, exception the host gets, text in its message)
ERRORS = [
    ("unbound session", unbound_session, lambda api: api.flush_pay_status(request()), "ModuleError", "session"),
    ("session KeyError", forgetful_session, lambda api: api.get_plugin_price(request(pluginName="x")), KeyError,
     "get_product_list"),
    ("host's PanelError unchanged", host_raises_panel_error,
     lambda api: api.get_order_stat(request(oid="1", type="0")), public.PanelError, "no home configured"),
    ("answer without a field", lambda *_: None, lambda api: api.check_pay_status(request(id="1")),
     "ModuleError", "status"),
    ("interrupt inside a transport", interrupted_post, lambda api: api.get_coupon_list(request()),
     KeyboardInterrupt, ""),
    ("host answer of the wrong type", panel_path_not_text, lambda api: api.get_serverid(), TypeError,
     "get_panel_path"),
    ("host's own exception unchanged", host_raises_its_own_error,
     lambda api: api.get_order_stat(request(oid="1", type="0")), LookupError, "no such setting: home"),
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


# Another request of the same browser removed the flag after this one saw it:
# gone is gone, and the refresh goes on.
def test_a_flag_gone_between_the_look_and_the_removal_is_no_error(api, offline, module, monkeypatch):
    offline.cloud.answer = '[{"pid": 7}]'
    forgetful_session(module, monkeypatch, offline)
    assert api.flush_pay_status(request()) == {"status": True, "msg": "状态刷新成功!"}


KEY = 'Zk+9/x= q"\u00e9' * 3  # a key that form encoding and JSON escaping both change

# (case, the access key, how the failing peer echoes it)
ECHOES = [
    ("plain", SECRET, lambda key: ""),
    ("as it is", SECRET, lambda key: key),
    ("special characters as they are", KEY, lambda key: key),
    ("form-encoded", KEY, urllib.parse.quote_plus),
    ("percent-encoded", KEY, lambda key: urllib.parse.quote(key, safe="")),
    ("JSON-escaped", KEY, lambda key: json.dumps(key)[1:-1]),
]


@pytest.mark.parametrize("case, key, echo", ECHOES, ids=[row[0] for row in ECHOES])
def test_the_hosts_error_description_reaches_no_text_with_the_key(api, offline, capsys, case, key, echo):
    (offline.path / "data" / "userInfo.json").write_text(json.dumps(dict(offline.record, access_key=key)))
    echoed = echo(key)
    offline.cloud.error = ConnectionError("refused access_key=" + echoed)
    assert api.send_cloud("get_product_list", {}) is None
    printed = capsys.readouterr().out
    assert "Traceback" in printed and "ConnectionError:" in printed, "get_error_info saw the handled exception"
    # The home-site order puts the same description into its error message.
    with pytest.raises(public.PanelError) as raised:
        api.create_plugin_other_order(request(pid="1", cycle="1", type="0"))
    assert "ConnectionError:" in str(raised.value)
    for text in (printed, str(raised.value)):
        assert key not in text and (not echoed or echoed not in text)
        assert "refused access_key=" + ("***" if echoed else "") in text


class Truthless:
    """A host value whose truth cannot be told."""

    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


def flag(value):
    def setup(offline):
        offline.host.session["get_product_list"] = value
    return setup


# (case, set-up, call, the exception the host gets or None for a null result)
TRUTHLESS = [
    ("session flag in a guarded operation", flag(Truthless(RuntimeError("no truth"))),
     lambda api: api.get_business_plugin(request()), None),
    ("session flag interrupted", flag(Truthless(KeyboardInterrupt())),
     lambda api: api.get_business_plugin(request()), KeyboardInterrupt),
    ("force", lambda offline: None,
     lambda api: api.get_serverid(Truthless(RuntimeError("no truth"))), RuntimeError),
]


@pytest.mark.parametrize("case, setup, step, error", TRUTHLESS, ids=[row[0] for row in TRUTHLESS])
def test_a_truth_that_raises_is_the_hosts_error(api, offline, case, setup, step, error):
    setup(offline)
    if error is None:
        assert step(api) is None
    else:
        with pytest.raises(error):
            step(api)
    assert offline.cloud.posts == [], "an unknown truth is not taken for false"
    assert api.get_ad_list() is None, "no error is left pending"


def test_the_plugin_hooks_answer_is_not_read(api, offline, module, monkeypatch):
    calls = []

    class Plugin:
        def __init__(self, flag):
            self.flag = flag

        def get_plugin_list(self, force=False):
            calls.append((self.flag, force))
            return Truthless(RuntimeError("not to be read"))

    monkeypatch.setattr(module, "Plugin", Plugin)
    offline.cloud.answer = '[{"name": "bought"}]'
    assert api.flush_pay_status(request())["status"] is True
    assert calls == [(False, True)]
    assert [url.rsplit("/", 1)[1] for url, _ in offline.cloud.posts] == ["get_order_list_byuser"]


def test_module_error_is_an_exception_of_the_module(module):
    assert issubclass(module.ModuleError, Exception) and module.ModuleError.__module__ == "panelAuth"
    assert json.dumps(module.CLOUD_API_ROOT) == json.dumps(DEFAULT_ROOT)


# The stored catalogues are read straight into Python objects: the same
# values json.loads gives, and None for a file that does not decode.
@pytest.mark.parametrize("stored", [
    '[{"id": 100000001, "name": "waf", "price": {"1": 29.9, "12": 299.0}, "ps": "\\u63d2\\u4ef6 \\ud83d\\ude00"}]',
    '[{"a": 1, "b": 2, "a": 3}, {"b": 4}, [], {}, null, true, -0.0, 1e-400]',
    '{"uid": 123456789012345678901234567890, "neg": -18446744073709551617, "u": 18446744073709551615}',
    ' \t[1,\n2]\r\n',
    '[[], [1], [[1, 2], ["", "ascii", "\u00e9", "caf\u00e9", "\\u0041", "\\u0000", "\\u00e9"]], {"k": [null, [true]]}]',
    # Texts of each width Python stores (one byte, two, four), mixed, and
    # around the eight-byte steps of the check for ASCII.
    '["\u00e9t\u00e9", "\\u00ff", "\u0100", "\\u07ff\\u0800", "\uffff", "a\u00e9\u4e2d\U0001F600", "\\ud83d\\ude00x",'
    ' "1234567\u00e9", "12345678\u00e9", "123456789012345\u4e2d", "1234567", "12345678", "123456789",'
    ' "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", {"\u4e2d\u6587": "\u00e9", "\U0001F600": 1, "\u00e9": 2}]',
    # More distinct keys than the builder remembers, in records that repeat them.
    json.dumps([{"k%d" % i: i for i in range(300)}, {"k%d" % i: -i for i in reversed(range(300))}, {"k7": 7}]),
], ids=["catalogue", "repeated keys and odd records", "integers of any size", "white space", "nested lists and texts",
        "texts of every width", "many keys"])
def test_stored_catalogue_reads_as_json_loads_reads_it(api, offline, stored):
    for name, path, flag in [("get_business_plugin", "product_list.pl", "get_product_list"),
                             ("get_plugin_list", "product_bay.pl", "get_product_bay")]:
        (offline.path / "data" / path).write_text(stored, encoding="utf-8")
        offline.host.session[flag] = True
        value = getattr(api, name)(None)
        assert value == json.loads(stored), name
        assert json.dumps(value) == json.dumps(json.loads(stored)), name  # member order and kinds too
    assert offline.cloud.posts == []


# Texts of random characters from every range Python stores at a different
# width, written raw or escaped, keys and values: the same texts as json.loads.
def test_random_texts_read_as_json_loads_reads_them(api, offline):
    chooser = random.Random(20261214)
    ranges = [(0x20, 0x7E), (0x80, 0xFF), (0x100, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]

    def text():
        picked = chooser.sample(ranges, chooser.randint(1, 3))
        return "".join(chr(chooser.randint(*chooser.choice(picked))) for _ in range(chooser.randint(0, 40)))

    records = [{text(): text(), "t": text()} for _ in range(400)]
    stored = "[" + json.dumps(records, ensure_ascii=False)[1:-1] + ", " + json.dumps(records)[1:-1] + "]"
    (offline.path / "data" / "product_list.pl").write_text(stored, encoding="utf-8")
    offline.host.session["get_product_list"] = True
    value = api.get_business_plugin(None)
    assert value == json.loads(stored)
    assert value[:400] == value[400:] == records


# The collector is held off while a catalogue is made and left as it was found.
@pytest.mark.parametrize("enabled", [True, False])
def test_reading_a_catalogue_leaves_the_collector_as_it_was(api, offline, enabled):
    (offline.path / "data" / "product_list.pl").write_text('[{"a": [1, {"b": "c"}]}]', encoding="utf-8")
    offline.host.session["get_product_list"] = True
    was = gc.isenabled()
    try:
        (gc.enable if enabled else gc.disable)()
        assert api.get_business_plugin(None) == [{"a": [1, {"b": "c"}]}]
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


@pytest.mark.parametrize("stored", ['[1,]', '{"a": NaN}', '"\\ud800"', '\ufeff[]', '[' * 1001 + ']' * 1001],
                         ids=["trailing comma", "NaN", "lone surrogate", "byte order mark", "too deep"])
def test_stored_catalogue_that_does_not_decode_reads_as_none(api, offline, stored):
    (offline.path / "data" / "product_list.pl").write_text(stored, encoding="utf-8")
    offline.host.session["get_product_list"] = True
    assert api.get_business_plugin(None) is None
