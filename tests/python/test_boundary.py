"""The Python boundary under hostile and concurrent use.

Argument conversion can run Python code (__float__, __index__, __complex__,
__array__, __fspath__, attribute lookups) and NumPy casts run without the
interpreter lock. Every method and setter of every type is walked with an
argument whose conversion destroys or re-initialises the object it is being
passed to; each case runs in a forked child, so a crash fails only that case.
"""
import operator
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from live_objects import BARKER13, EMPTY, PAYLOAD16, X, types
from vexmor.analyzer import Specan
from vexmor.autogain import AutoGain
from vexmor.delay import DelayCf64
from vexmor.filter import FIR, MovingAverage
from vexmor.interrupt import Interrupt
from vexmor.kymo import PN, Frame, Gold, _SynthEngine
from vexmor.numerics import next_pow_two
from vexmor.telemetry import Context


class Hook:
    """Converts to `value`, running `action` first (the hostile part)."""

    def __init__(self, value, action, propagate):
        self.value, self.action, self.propagate = value, action, propagate
        self.refusals = []

    def fire(self):
        try:
            self.action()
        except RuntimeError as e:
            self.refusals.append(str(e))
            if self.propagate:
                raise
        else:
            self.refusals.append("not refused")

    def __float__(self):
        self.fire()
        return float(self.value)

    def __index__(self):
        self.fire()
        return operator.index(self.value)

    __int__ = __index__

    def __complex__(self):
        self.fire()
        return complex(self.value)

    def __bool__(self):
        self.fire()
        return bool(self.value)

    def __array__(self, dtype=None, copy=None):
        self.fire()
        return np.asarray(self.value, dtype=dtype)

    def __fspath__(self):
        self.fire()
        return self.value

    @property
    def _capsule(self):
        self.fire()
        return self.value._capsule


# Arguments that no Python code can run for: a str parsed as text, bytes for
# set_state, and *args that are ignored.
NO_CONVERSION = {"field_index", "probe_id", "set_state", "__exit__", "layout", "__new__"}

TYPE_NAMES = ["AutoGain", "CarrierAcquisition", "Context", "DelayCf64", "FIR", "Frame",
              "FrameDesc", "Gold", "Interrupt", "MovingAverage", "PN", "Reader", "Specan",
              "_SynthEngine"]


def argument_taking(cls):
    """Methods with parameters and settable properties of `cls`."""
    names = set()
    scratch = cls.__new__(cls)
    for name, attr in vars(cls).items():
        sig = getattr(attr, "__text_signature__", None)
        if callable(attr) and sig and sig.replace(" ", "") not in ("($self,/)",):
            names.add(name)
        elif type(attr).__name__ == "getset_descriptor":
            try:
                setattr(scratch, name, 0)
            except AttributeError:
                continue  # read-only
            except Exception:
                names.add("." + name)
    return names - NO_CONVERSION


def test_the_walk_covers_every_argument_taking_method_and_setter(tmp_path):
    table = types(str(tmp_path))
    assert sorted(table) == sorted(TYPE_NAMES)
    for name, (cls, _, _, methods) in table.items():
        missing = argument_taking(cls) - set(methods) - {"__init__"}
        assert not missing, f"{name}: {sorted(missing)} not in the walk"


def run_forked(case):
    """Runs case() in a forked child; returns its message, or fails on a crash."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            msg = case() or "ok"
        except BaseException as e:  # report everything, never unwind into pytest
            msg = f"{type(e).__name__}: {e}"
        os.write(w, msg.encode()[:4000])
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        msg = f.read().decode()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        pytest.fail(f"crashed with signal {signal.Signals(os.WTERMSIG(status)).name}")
    assert os.WEXITSTATUS(status) == 0
    return msg


def hostile_cases(name, tmp):
    """(label, case) for every argument position of every method of type `name`."""
    cls, (cargs, ckw), probe, methods = types(tmp)[name]
    calls = dict(methods)
    calls["__init__"] = (cargs, ckw)
    for method, call in calls.items():
        setter = method.startswith(".")
        args, kwargs = ((call,), {}) if setter else call
        slots = [("pos", i) for i in range(len(args))] + [("kw", k) for k in kwargs]
        for kind, key in slots:
            value = args[key] if kind == "pos" else kwargs[key]
            if isinstance(value, (str, bytes)):
                continue
            for action in ("destroy", "reinit"):
                for propagate in (True, False):
                    label = f"{method}[{key}] {action} {'raise' if propagate else 'swallow'}"
                    yield label, make_case(cls, cargs, ckw, probe, method, args, kwargs,
                                           kind, key, action, propagate)


def make_case(cls, cargs, ckw, probe, method, args, kwargs, kind, key, action, propagate):
    def case():
        obj = cls(*cargs, **ckw)
        act = obj.destroy if action == "destroy" else (lambda: obj.__init__(*cargs, **ckw))
        hook = Hook(args[key] if kind == "pos" else kwargs[key], act, propagate)
        a, k = list(args), dict(kwargs)
        if kind == "pos":
            a[key] = hook
        else:
            k[key] = hook
        try:
            if method.startswith("."):
                setattr(obj, method[1:], a[0])
            else:
                getattr(obj, method)(*a, **k)
            outcome = "returned"
        except RuntimeError as e:
            outcome = f"RuntimeError: {e}"
        except Exception:  # the method's own refusal of the value is fine
            outcome = "refused"
        if not hook.refusals:
            return "SKIP: conversion ran no Python code"
        if any(not r.startswith("busy") for r in hook.refusals):
            return f"FAIL: {action} during conversion was not refused: {hook.refusals}"
        if propagate and not outcome.startswith("RuntimeError: busy"):
            return f"FAIL: expected the busy error to propagate, got {outcome}"
        if method != "__init__" or not propagate:
            probe(obj)  # still live and usable
        obj.destroy()
        return "ok"

    return case


@pytest.mark.parametrize("name", TYPE_NAMES)
def test_conversion_hooks_cannot_free_or_replace_the_core(name, tmp_path):
    results = {label: run_forked(case) for label, case in hostile_cases(name, str(tmp_path))}
    failures = {k: v for k, v in results.items() if v not in ("ok",) and not v.startswith("SKIP")}
    assert not failures, failures
    # Arguments parsed as plain ints ("K") run no Python code and are skipped;
    # every type still has conversions that do.
    assert "ok" in results.values()


STRESS = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    from vexmor.analyzer import Specan

    def make():
        return dict(fs=2.048e6, span=200e3, rbw=500.0)

    sa = Specan(**make())
    # float32 blocks are cast to complex64 without the interpreter lock; varying
    # sizes make the core regrow its buffers.
    blocks = [np.ones(n, np.float32) for n in (1 << 12, 1 << 18, 1 << 15, 1 << 20)]
    other = sys.argv[1]
    stop = threading.Event()
    outcomes = set()

    def attempt(fn):
        try:
            fn()
            outcomes.add("ran")
        except RuntimeError as e:
            outcomes.add(str(e).split(":")[0])

    def execute(k):
        while not stop.is_set():
            attempt(lambda: sa.execute(blocks[k % 4]))
            k += 1

    def rival():
        k = 1
        while not stop.is_set():
            if other == "execute":
                attempt(lambda: sa.execute(blocks[k % 4]))
            elif other == "destroy":
                attempt(sa.destroy)
                attempt(lambda: sa.__init__(**make()))
            else:
                attempt(lambda: sa.__init__(**make()))
            k += 1

    threads = [threading.Thread(target=execute, args=(0,)), threading.Thread(target=rival)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    stop.set()
    for t in threads:
        t.join()
    print(sorted(outcomes))
    """
)


@pytest.mark.parametrize("other", ["execute", "destroy", "init"])
def test_two_threads_on_one_analyzer_never_crash(other):
    done = subprocess.run([sys.executable, "-c", STRESS, other], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = eval(done.stdout)
    assert set(outcomes) <= {"ran", "busy", "destroyed"}
    assert "busy" in outcomes  # the threads really did meet


@pytest.mark.parametrize("make, call", [
    (lambda: AutoGain(), lambda o, out: o.steps(X[:4], out=out)),
    (lambda: MovingAverage(4), lambda o, out: o.steps(X[:4], out=out)),
    (lambda: FIR(np.ones(3, np.float32)), lambda o, out: o.execute(X[:4], out=out)),
])
def test_byte_swapped_out_is_refused(make, call):
    obj = make()
    out = np.zeros(4, ">c8")
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray"):
        call(obj, out)


def test_32_bit_settings_refuse_out_of_range_values():
    for bad in (2**32, -1, 10**30):
        with pytest.raises(OverflowError, match=r"0\.\.4294967295"):
            Interrupt([], latency_ms=bad)
        with pytest.raises(OverflowError, match=r"0\.\.4294967295"):
            AutoGain().set_telemetry(Context(16), "ag", bad)
    with pytest.raises(TypeError):
        Interrupt([], latency_ms=1.5)
    try:
        with Interrupt([], latency_ms=2**32 - 1) as guard:
            assert guard.latency_ms() == 2**32 - 1
    finally:
        Interrupt([], latency_ms=100).destroy()  # the wait slice is process-wide


def sharing(x, out_dtype, out_len, shift):
    """A copy of `x` and an `out` array laid into one buffer, `out` starting
    `shift` bytes after the copy (negative: before it)."""
    x = np.ascontiguousarray(x)
    pad = 8 * (abs(shift) // 8 + 2)
    raw = np.zeros(x.nbytes + out_len * np.dtype(out_dtype).itemsize + 2 * pad, np.uint8)
    start = pad + max(0, -shift)
    xin = raw[start:start + x.nbytes].view(x.dtype)
    xin[:] = x
    out = raw[start + shift:start + shift + out_len * np.dtype(out_dtype).itemsize].view(out_dtype)
    return xin, out


OUT_TAKERS = {
    "MovingAverage.steps": (lambda: MovingAverage(4), "steps", X[:256], np.complex64, 256),
    "AutoGain.steps": (lambda: AutoGain(0.0, 0.01, 0.1), "steps", X[:256] * 40, np.complex64,
                       256),
    "FIR.execute": (lambda: FIR(np.arange(1, 6, dtype=np.float32)), "execute", X[:256],
                    np.complex64, 256),
    "Specan.execute": (lambda: Specan(fs=1e6, span=100e3, rbw=2e3, navg=1), "execute", X,
                       np.float32, 4096),
    "Frame.deframe": (lambda: Frame(EMPTY, BARKER13, PAYLOAD16), "deframe",
                      np.resize(PAYLOAD16, 64), np.uint8, 80),
}


@pytest.mark.parametrize("shift", [8, -8, 16, 3 * 8 + 64])
@pytest.mark.parametrize("name", sorted(OUT_TAKERS))
def test_out_sharing_memory_with_the_input_gives_the_separate_result(name, shift):
    make, method, x, out_dtype, out_len = OUT_TAKERS[name]
    expected = getattr(make(), method)(x.copy())
    xin, out = sharing(x, out_dtype, out_len, shift)
    got = getattr(make(), method)(xin, out=out)
    assert np.shares_memory(got, out)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("name", sorted(OUT_TAKERS))
def test_out_that_is_the_input_itself_gives_the_separate_result(name):
    make, method, x, out_dtype, out_len = OUT_TAKERS[name]
    if np.dtype(out_dtype) != x.dtype:
        pytest.skip("input and output types differ")
    expected = getattr(make(), method)(x.copy())
    buf = np.zeros(max(out_len, len(x)), x.dtype)
    buf[:len(x)] = x
    xin = buf if len(buf) == len(x) else buf[:len(x)]
    got = getattr(make(), method)(xin, out=buf if method != "steps" else xin)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("build", [
    lambda v: Specan(fs=2.048e6, span=200e3, rbw=500.0, navg=v),
    lambda v: DelayCf64(v),
    lambda v: MovingAverage(v),
    lambda v: PN(seed=1, length=7, poly=v),
    lambda v: setattr(AutoGain(), "gain_update_period", v),
    lambda v: Frame(EMPTY, BARKER13, PAYLOAD16).field_bits(v),
])
def test_64_bit_settings_refuse_out_of_range_values(build):
    for bad in (-1, 2**64, 2**64 + 1):
        with pytest.raises(OverflowError, match=r"0\.\.18446744073709551615"):
            build(bad)


def test_next_pow_two_still_takes_its_argument_modulo_2_64():
    assert next_pow_two(-1) == 0 and next_pow_two(2**64 + 3) == 4


@pytest.mark.parametrize("call", [
    lambda: PN(seed=1, length=7).generate(-1),
    lambda: Gold().generate(-2, out=np.zeros(4, np.uint8)),
    lambda: _SynthEngine().steps(-1),
])
def test_negative_counts_are_refused_by_name(call):
    with pytest.raises(ValueError, match=r"^(count|n) must be >= 0, got -\d$"):
        call()


def test_documented_negative_count_clamps_stay():
    assert Frame(EMPTY, BARKER13, PAYLOAD16).bits(-3).size == 0
    assert DelayCf64(4).ptr(-1).size == 4
