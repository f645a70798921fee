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


def _python_api():
    """The public functions and methods of the Python layer, which document their
    parameters, results and errors in numpydoc sections as the extensions do."""
    from vexmor import capture, live, measure, survey
    from vexmor.live import LiveStream, SigmfRecorder

    return [capture.open_capture, capture.write_sigmf, capture.Capture.read,
            measure.make_specan, measure.spectrum_limits, measure.check_spectrum,
            measure.capture_spectrum, measure.find_peaks, measure.check_acquisition,
            measure.acquire_carrier, measure.refine_carrier,
            live.open_source, LiveStream.read, LiveStream.time_of, LiveStream.tune,
            LiveStream.set_rate, LiveStream.set_gain, SigmfRecorder, SigmfRecorder.write,
            SigmfRecorder.close, survey.survey, survey.read_table]


PYTHON_API = _python_api()
RAISES_NOTHING = ("spectrum_limits", "LiveStream.time_of")


@pytest.mark.parametrize("obj", PYTHON_API, ids=[o.__qualname__ for o in PYTHON_API])
def test_python_api_documents_parameters_results_and_errors(obj):
    import inspect

    doc = inspect.getdoc(obj) or ""
    signature = inspect.signature(obj)
    takes = [p for p in signature.parameters if p not in ("self", "_work")]
    wanted = [] if obj.__qualname__ in RAISES_NOTHING else ["Raises"]
    if takes:
        wanted.append("Parameters")
    if not isinstance(obj, type) and signature.return_annotation not in (None, "None"):
        wanted.append("Returns")
    for section in wanted:
        assert f"\n{section}\n{'-' * len(section)}\n" in f"\n{doc}\n", \
            f"{obj.__qualname__} has no {section} section"
