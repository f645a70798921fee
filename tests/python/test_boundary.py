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

from vexmor.acquire import CarrierAcquisition
from vexmor.analyzer import Specan
from vexmor.autogain import AutoGain
from vexmor.delay import DelayCf64
from vexmor.filter import FIR, MovingAverage
from vexmor.interrupt import Interrupt
from vexmor.kymo import PN, Frame, FrameDesc, Gold, _SynthEngine
from vexmor.kymo_reader import Reader
from vexmor.telemetry import Context

EMPTY = np.zeros(0, np.uint8)
BARKER13 = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD16 = np.array([1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1], np.uint8)
X = np.exp(0.3j * np.arange(4096)).astype(np.complex64)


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


def reader_path(tmp):
    path = os.path.join(tmp, "capture.ci16")
    np.arange(64, dtype=np.int16).tofile(path)
    return path


# type -> (constructor args as a function of a scratch directory, a probe that
# works only on a live object, {method or ".setter": arguments})
def types(tmp):
    ctx = Context(16)
    return {
        "Specan": (Specan, ((), dict(fs=2.048e6, span=200e3, rbw=500.0)), lambda o: o.n, {
            "execute": ((X,), {}), "retune": ((1e3,), {}),
        }),
        "CarrierAcquisition": (CarrierAcquisition, ((8000.0, 1000.0), dict(zero_pad=2)),
                               lambda o: o.nfft, {"steps": ((X[:512],), {})}),
        "AutoGain": (AutoGain, ((0.0, 0.01, 0.1), {}), lambda o: o.gain_db, {
            "step": ((1 + 1j,), {}), "steps": ((X,), {}),
            "set_telemetry": ((ctx, "ag", 2), {}),
            ".ref_db": 1.0, ".loop_bw": 0.01, ".alpha": 0.2, ".decim": 2, ".clip_db": 3.0,
            ".gain_update_period": 4,
        }),
        "DelayCf64": (DelayCf64, ((4,), {}), lambda o: o.capacity, {
            "push": ((1 + 2j,), {}), "ptr": ((2,), {}), "ptr_max_out": ((2,), {}),
            "push_ptr": ((1j,), {}), "write": ((1j,), {}),
        }),
        "FIR": (FIR, ((np.ones(4, np.float32),), {}), lambda o: o.num_taps,
                {"execute": ((X,), {})}),
        "MovingAverage": (MovingAverage, ((4, 1.0), {}), lambda o: o.len, {
            "step": ((1j,), {}), "steps": ((X,), {}), ".gain": 2.0,
        }),
        "Interrupt": (Interrupt, (([],), dict(latency_ms=5)), lambda o: o.latency_ms(), {}),
        "Frame": (Frame, ((EMPTY, BARKER13, PAYLOAD16), {}), lambda o: o.n_fields(),
                  frame_methods()),
        "FrameDesc": (FrameDesc, ((EMPTY, EMPTY, EMPTY), {}), lambda o: o.n_fields(),
                      frame_methods()),
        "PN": (PN, ((), dict(seed=1, length=7)), lambda o: o.state_bytes(),
               {"generate": ((8,), {})}),
        "Gold": (Gold, ((), dict(length=10)), lambda o: o.state_bytes(),
                 {"generate": ((8,), {})}),
        "_SynthEngine": (_SynthEngine, ((), dict(type="qpsk", snr=20.0, seed=3)),
                         lambda o: o.get_nsps(), {
            "steps": ((16,), {}), "set_rrc": ((np.ones(5, np.float32),), {}),
            "set_symbols": ((X[:8],), {}),
            "set_dsss": ((), dict(acq_code=BARKER13, acq_reps=2, data_code=BARKER13,
                                  payload=PAYLOAD16, sync=BARKER13, crc=1)),
            "set_dsss_cont": ((BARKER13, 4.0), dict(payload=PAYLOAD16)),
            "set_dsss_window": ((1, 2), {}), "set_bits": ((PAYLOAD16, 1), {}),
            "set_wtype": ((4,), {}), "set_nsps": ((8,), {}), "set_sym_pos": ((0,), {}),
            "set_cur_re": ((0.5,), {}), "set_cur_im": ((0.5,), {}),
            "set_chirp_span": ((10,), {}),
        }),
        "Reader": (Reader, ((reader_path(tmp),), dict(sample_type="ci16")),
                   lambda o: o.position, {
            "read": ((4,), {}), "read_max_out": ((4,), {}), "read_follow": ((4,), {}),
            "read_follow_max_out": ((4,), {}), "seek": ((2,), {}), "seek_time": ((0.0,), {}),
            ".follow_timeout_ms": 10, ".follow_grace_ms": 10,
        }),
        "Context": (Context, ((16,), {}), lambda o: o.capacity,
                    {"probe_emitted": ((0,), {})}),
    }


def frame_methods():
    return {
        "bits": ((16,), {}), "bits_max_out": ((16,), {}), "crc_ok": ((PAYLOAD16,), {}),
        "add_field": ((BARKER13,), dict(reps=2, gen_len=0)),
        "add_stage": ((), dict(kind=0, first_field=0, n_fields=1)),
        "name_field": ((0, "f"), {}), "add_hex": (("h", "A"), dict(reps=1)),
        "add_value": (("v", 3, 4), dict(reps=1)), "add_derived": (("d", 4), {}),
        "add_stage_over": ((0, "v", "d"), dict(depth=1, unit_bits=0)),
        "deframe": ((PAYLOAD16,), {}), "deframe_max_out": ((16,), {}),
        "check": ((PAYLOAD16,), {}),
        "field_off": ((0,), {}), "field_bits": ((0,), {}),
        "stage_first": ((0,), {}), "stage_bits": ((0,), {}),
    }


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
    for method, spec in calls.items():
        setter = method.startswith(".")
        args, kwargs = ((spec,), {}) if setter else spec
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
