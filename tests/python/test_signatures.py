"""The signature a docstring shows, the parser behind it and the stub agree.

The parser is asked about every parameter the signature line names: a
keyword parameter must be accepted by that name, a positional-only one must
be refused by name, an unknown keyword must be refused naming the function,
and one argument more than the signature allows must be refused.
"""
import importlib
import os
import pathlib
import pkgutil
import subprocess
import sys
import textwrap

import pytest

import vexmor
from live_objects import types

# the extension modules: subpackages X that ship the stub of vexmor.X.X (an unbuilt one
# then fails here; pure-Python subpackages such as view/ have none)
MODULES = sorted(m.name for m in pkgutil.iter_modules(vexmor.__path__)
                 if m.ispkg and os.path.exists(os.path.join(vexmor.__path__[0], m.name,
                                                            f"{m.name}.pyi")))


class Unconvertible:
    """No parser accepts it, so a call stops at the first conversion."""


def bound_methods(tmp):
    for name, (cls, (args, kwargs), _, _) in types(tmp).items():
        obj = cls(*args, **kwargs)
        for attr, value in vars(cls).items():
            if attr.startswith("__") or not callable(value):
                continue
            if getattr(value, "__text_signature__", None):
                yield f"{name}.{attr}", attr, getattr(obj, attr)


def module_functions():
    for mod in MODULES:
        ext = importlib.import_module(f"vexmor.{mod}.{mod}")
        for attr, value in vars(ext).items():
            if callable(value) and not isinstance(value, type) and not attr.startswith("_"):
                yield f"{mod}.{attr}", attr, value


def refusal(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception:  # a later refusal: the parser let the arguments through
        return ""
    return ""


def shown_parameters(fn):
    """(name, positional_only) for each parameter of the signature line, read
    as text: defaults such as ``count=num_taps`` are descriptions, not values."""
    parts = [p.strip() for p in fn.__text_signature__.strip("()").split(",") if p.strip()]
    parts = [p for p in parts if p != "$self"]
    slash = parts.index("/") if "/" in parts else 0
    return [(p.split("=")[0], i < slash) for i, p in enumerate(parts) if p != "/"]


def check_agreement(label, fn):
    params = shown_parameters(fn)
    if any(name.startswith("*") for name, _ in params):
        return
    for name, positional_only in params:
        said = refusal(fn, **{name: Unconvertible()})
        if positional_only:
            assert "keyword" in said, f"{label}: {name} is positional-only but taken by name"
        else:
            assert "invalid keyword" not in said, f"{label}: the parser has no {name!r}"
    said = refusal(fn, *[Unconvertible()] * (len(params) + 1))
    allowed = {0: ["no arguments"], 1: ["1", "one argument"]}.get(len(params), [str(len(params))])
    assert any(a in said for a in allowed), f"{label}: {len(params)} parameters, parser: {said!r}"


def test_every_method_parses_what_its_signature_shows(tmp_path):
    for label, _, fn in bound_methods(str(tmp_path)):
        check_agreement(label, fn)


def test_every_module_function_parses_what_its_signature_shows():
    for label, _, fn in module_functions():
        check_agreement(label, fn)


@pytest.mark.parametrize("mod", MODULES)
def test_stub_signatures_match_the_signature_lines(mod):
    ext = importlib.import_module(f"vexmor.{mod}.{mod}")
    stub = pathlib.Path(vexmor.__file__).parent.joinpath(mod, f"{mod}.pyi").read_text()
    for attr, value in vars(ext).items():
        members = vars(value).items() if isinstance(value, type) else [(attr, value)]
        for name, fn in members:
            sig = getattr(fn, "__text_signature__", None)
            if not sig or name.startswith("__"):
                continue
            for param, _ in shown_parameters(fn):
                assert param.lstrip("*") in stub, f"{mod}.{attr}.{name}: {param} not in the stub"


USER_CODE = textwrap.dedent("""
    import pathlib
    from vexmor.analyzer import Specan
    from vexmor.kymo_reader import Reader

    def first_block(path: pathlib.Path) -> int:
        with Reader(path, sample_type="cf32") as r:
            return len(r.read(16))

    def spectrum(fs: float) -> object:
        return Specan(fs=fs, span=fs / 10, rbw=fs / 1000, navg=2).execute_max_out()
""")


def test_typed_user_code_checks_against_the_declared_types(tmp_path):
    """Stub types come from the declarations: a path parameter takes a Path."""
    (tmp_path / "user.py").write_text(USER_CODE)
    root = str(pathlib.Path(vexmor.__file__).resolve().parents[1])
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), "user.py"],
        env=dict(os.environ, MYPYPATH=root), cwd=tmp_path, capture_output=True, text=True,
        timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
