"""Every module, type, function, method and property documents itself with a
summary and a runnable example, and every example runs as written."""
import doctest
import importlib
import os
import pkgutil

import pytest

import vexmor

# the extension modules: subpackages X that ship the stub of vexmor.X.X (an unbuilt one
# then fails here; pure-Python subpackages such as view/ have none)
MODULES = sorted(m.name for m in pkgutil.iter_modules(vexmor.__path__)
                 if m.ispkg and os.path.exists(os.path.join(vexmor.__path__[0], m.name,
                                                            f"{m.name}.pyi")))


def _documented(modname):
    """(qualified name, object) for the module and everything public in it."""
    ext = importlib.import_module(f"vexmor.{modname}.{modname}")
    yield modname, ext
    for name, obj in vars(ext).items():
        if name.startswith("__") or not callable(obj) and not isinstance(obj, type):
            continue
        yield f"{modname}.{name}", obj
        # members of every extension type (record types keep their fixed field texts)
        if isinstance(obj, type) and not issubclass(obj, tuple):
            for attr, member in vars(obj).items():
                if attr.startswith("__") and attr not in ("__enter__", "__exit__"):
                    continue
                yield f"{modname}.{name}.{attr}", member


ITEMS = [item for m in MODULES for item in _documented(m)]


@pytest.mark.parametrize("qualname,obj", ITEMS, ids=[q for q, _ in ITEMS])
def test_docstring_has_summary_and_example(qualname, obj):
    doc = obj.__doc__
    assert doc and doc.strip(), f"{qualname} has no docstring"
    assert ">>>" in doc, f"{qualname} has no example"


@pytest.mark.parametrize("qualname,obj", ITEMS, ids=[q for q, _ in ITEMS])
def test_docstring_example_runs(qualname, obj):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(obj.__doc__ or "", {}, qualname, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.summarize(verbose=False).failed == 0, "".join(report)
