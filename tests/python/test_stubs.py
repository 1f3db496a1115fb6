"""The type stubs (python/panelAuth.pyi) against the built module: every
operation of the class is described, with the parameters, defaults and
keyword names the module really takes, and nothing that is not there."""
import ast
import os
import re

import panelAuth

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "python", "panelAuth.pyi")


def _stub_class():
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read(), STUB)
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "panelAuth"]
    return tree, cls


def _stub_methods():
    _, cls = _stub_class()
    return {f.name: f for f in cls.body if isinstance(f, ast.FunctionDef) and f.name != "__init__"}


def _runtime_methods():
    return {n for n in dir(panelAuth.panelAuth) if not n.startswith("_") and callable(getattr(panelAuth.panelAuth, n))}


def _runtime_parameters(name):
    # pybind11 puts the signature on the docstring's first line:
    # "name(self: panelAuth.panelAuth, get: object) -> object"
    first = getattr(panelAuth.panelAuth, name).__doc__.splitlines()[0]
    inside = re.fullmatch(r"\w+\((.*)\) -> .*", first).group(1)
    params = []
    for part in [p.strip() for p in inside.split(",")][1:]:
        pname, _, rest = part.partition(":")
        params.append((pname.strip(), "=" in rest and rest.split("=", 1)[1].strip()))
    return params


def test_every_operation_is_described_and_nothing_else():
    assert set(_stub_methods()) == _runtime_methods()


def test_parameters_match_names_order_and_defaults():
    for name, func in _stub_methods().items():
        args = func.args.args[1:]
        defaults = [None] * (len(args) - len(func.args.defaults)) + func.args.defaults
        stub = [(a.arg, d is not None and repr(ast.literal_eval(d))) for a, d in zip(args, defaults)]
        runtime = [(n, d) for n, d in _runtime_parameters(name)]
        assert stub == runtime, name


def test_every_method_says_what_it_returns():
    for name, func in _stub_methods().items():
        assert func.returns is not None, name
        assert ast.get_docstring(func), name


def test_module_level_names_exist():
    tree, _ = _stub_class()
    names = {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    for name in ("public", "Plugin", "CLOUD_API_ROOT"):
        assert name in names and hasattr(panelAuth, name), name
    assert issubclass(panelAuth.ModuleError, Exception)
    classes = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assert {"panelAuth", "ModuleError"} <= classes


def test_docstrings_name_the_request_parameters():
    # help() shows the help line and, for an operation that reads request
    # parameters, which ones (from the same table as `call OPERATION --help`).
    doc = panelAuth.panelAuth.get_buy_code.__doc__
    assert "creates a plugin order" in doc
    assert doc.rstrip().endswith("Request parameters of get: pid cycle [num] [source] [coupon]")
    assert "Request parameters of get: pid|pluginName" in panelAuth.panelAuth.get_plugin_price.__doc__
    assert "Request parameters" not in panelAuth.panelAuth.get_credits.__doc__
    assert "Request parameters" not in panelAuth.panelAuth.send_cloud.__doc__
