"""The object frame every type shares: lifecycle, state blobs, out= rules."""
import tracemalloc

import numpy as np
import pytest

from vexmor.delay import DelayCf64
from vexmor.filter import FIR, MovingAverage

# (factory, a call that exercises the core) for each type built so far
TYPES = {
    "FIR": (lambda: FIR([0.25, 0.5, 0.25]), lambda o: o.execute(np.ones(8, np.complex64))),
    "MovingAverage": (lambda: MovingAverage(4), lambda o: o.steps(np.ones(8, np.complex64))),
    "DelayCf64": (lambda: DelayCf64(3), lambda o: o.push_ptr(1 + 1j)),
}
PARAMS = pytest.mark.parametrize("name", sorted(TYPES))


@PARAMS
def test_destroy_is_idempotent_and_later_calls_raise(name):
    make, use = TYPES[name]
    obj = make()
    assert obj.destroy() is None
    assert obj.destroy() is None
    for call in (use, lambda o: o.get_state(), lambda o: o.state_bytes(),
                 lambda o: o.set_state(b""), lambda o: o.reset()):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(obj)
    assert obj.__enter__() is obj


@PARAMS
def test_with_block_releases_also_on_exception(name):
    make, use = TYPES[name]
    with make() as obj:
        use(obj)
    with pytest.raises(RuntimeError, match="destroyed"):
        use(obj)
    with pytest.raises(KeyError, match="boom"):
        with make() as obj2:
            raise KeyError("boom")
    with pytest.raises(RuntimeError, match="destroyed"):
        use(obj2)


@PARAMS
def test_unconstructed_instance_behaves_destroyed(name):
    make, use = TYPES[name]
    cls = type(make())
    obj = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="destroyed"):
        use(obj)
    obj.destroy()


@PARAMS
def test_types_are_final(name):
    cls = type(TYPES[name][0]())
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@PARAMS
def test_state_blob_checks_and_round_trip(name):
    make, use = TYPES[name]
    a, b = make(), make()
    use(a)
    blob = a.get_state()
    assert isinstance(blob, bytes) and len(blob) == a.state_bytes()
    assert blob[6:8] == b"\x01\x00" and int.from_bytes(blob[8:12], "little") == len(blob)

    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        b.set_state(bytearray(blob))
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        b.set_state(memoryview(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        b.set_state(blob[:-1])
    before = b.get_state()
    for bad in (b"XXXX" + blob[4:], blob[:4] + b"\x09" + blob[5:], blob[:6] + b"\x02" + blob[7:]):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            b.set_state(bad)
        assert b.get_state() == before

    class Blob(bytes):
        pass

    b.set_state(Blob(blob))
    assert b.get_state() == blob
    assert np.array_equal(use(a), use(b))


def test_reinit_replaces_the_core_and_failed_reinit_releases():
    f = FIR([1.0, 1.0])
    f.execute([1.0])
    f.__init__([2.0])
    assert f.num_taps == 1
    with pytest.raises(MemoryError, match="^fir_create returned NULL$"):
        f.__init__(np.array([], np.complex64))
    with pytest.raises(RuntimeError, match="destroyed"):
        f.num_taps


OUT_MSG = "^out must be a writable, C-contiguous ndarray of the output dtype$"


def test_out_rules_block_and_count_forms():
    x = np.arange(4, dtype=np.complex64)
    f = FIR([1.0])
    bad_outs = [
        np.zeros(8, np.float32),
        np.zeros(8, np.complex128),
        np.zeros(16, np.complex64)[::2],
        [0j] * 8,
    ]
    ro = np.zeros(8, np.complex64)
    ro.flags.writeable = False
    bad_outs.append(ro)
    for out in bad_outs:
        with pytest.raises(TypeError, match=OUT_MSG):
            f.execute(x, out=out)
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
        f.execute(x, out=np.zeros(3, np.complex64))

    buf = np.zeros((2, 5), np.complex64)  # any shape: its element count is what counts
    y = f.execute(x, out=buf)
    assert y.shape == (4,) and y.base is buf and y.flags.writeable
    y[0] = 99
    assert buf[0, 0] == 99

    d = DelayCf64(3)
    d.push(1)
    out = np.zeros(5, np.complex128)
    w = d.ptr(out=out)
    assert w.shape == (3,) and w.base is out
    with pytest.raises(ValueError, match=r"^out has 2 elements, need >= 3$"):
        d.ptr(out=np.zeros(2, np.complex128))
    with pytest.raises(TypeError, match=OUT_MSG):
        d.ptr(out=np.zeros(5, np.complex64))


def test_out_rules_same_length_form():
    m = MovingAverage(2)
    x = np.ones(4, np.complex64)
    with pytest.raises(ValueError, match=r"^out length 5 != input length 4$"):
        m.steps(x, out=np.zeros(5, np.complex64))
    out = np.zeros(4, np.complex64)
    assert m.steps(x, out=out) is out
    m.reset()
    inplace = x.copy()
    assert m.steps(inplace, out=inplace) is inplace
    np.testing.assert_array_equal(inplace, out)


def test_inputs_convert_under_safe_casting_only():
    f = FIR([1.0])
    with pytest.raises(TypeError):
        f.execute(np.ones(4, np.complex128))
    # sequences and multi-dimensional arrays convert by value, as one flat C-order run
    assert f.execute([1, 2j]).dtype == np.complex64
    y = f.execute(np.arange(6, dtype=np.complex64).reshape(2, 3))
    np.testing.assert_array_equal(y, np.arange(6))
    # a non-contiguous view is copied, not misread
    np.testing.assert_array_equal(f.execute(np.arange(8, dtype=np.complex64)[::2]), [0, 2, 4, 6])


def test_deleting_a_settable_property_raises():
    m = MovingAverage(2)
    with pytest.raises(TypeError):
        del m.gain
    with pytest.raises(TypeError):
        m.gain = "loud"
    with pytest.raises(AttributeError):
        m.len = 3


def test_repeated_create_use_destroy_does_not_leak():
    def cycle():
        for make, use in TYPES.values():
            obj = make()
            use(obj)
            obj.set_state(obj.get_state())
            obj.destroy()
        with FIR([1.0, 2.0]) as f:
            f.execute(np.ones(64, np.complex64), out=np.zeros(64, np.complex64))

    for _ in range(200):
        cycle()
    tracemalloc.start()
    try:
        base = tracemalloc.get_traced_memory()[0]
        for _ in range(2000):
            cycle()
        grown = tracemalloc.get_traced_memory()[0] - base
    finally:
        tracemalloc.stop()
    assert grown < 64 * 1024


def test_object_is_busy_while_a_call_runs_without_the_interpreter_lock():
    import threading
    import time

    from vexmor.analyzer import Specan

    sa = Specan(fs=2.048e6, span=200e3, rbw=500.0)
    x = np.zeros(1 << 22, np.complex64)
    started = threading.Event()
    result = {}

    def worker():
        started.set()
        result["frame"] = sa.execute(x)

    t = threading.Thread(target=worker)
    t.start()
    started.wait()
    seen = set()
    while t.is_alive():
        try:
            sa.destroy()
        except RuntimeError as e:
            seen.add(str(e))
        time.sleep(0.001)
    t.join()
    # the running call was never pulled from under the core: it finished normally
    assert result["frame"].shape == (801,)
    assert any(s.startswith("busy") for s in seen)
    sa.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        sa.execute(x[:10])
