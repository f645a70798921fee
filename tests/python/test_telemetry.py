"""Telemetry contexts and AutoGain's probes: attachment, thinning, the ring,
and the lifetime of an attached context."""
import gc
import sys

import numpy as np
import pytest

from autogain_model import Model
from vexmor.autogain import AutoGain
from vexmor.telemetry import Context


def test_context_arguments_and_record_dtype():
    ctx = Context()
    assert (ctx.capacity, ctx.tag, ctx.probe_count, ctx.dropped) == (1024, bytes(8), 0, 0)
    assert Context(0).capacity == 0
    assert Context(4, tag=b"12345678").tag == b"12345678"
    for kwargs in [{"capacity": 3}, {"capacity": 2 ** 25}, {"tag": b"123456789"}]:
        with pytest.raises(ValueError):
            Context(**kwargs)
    with pytest.raises(TypeError):
        Context(tag="text")
    rec = ctx.read()
    assert rec.shape == (0,) and rec.dtype.itemsize == 16
    assert rec.dtype.fields["tag"][1] == 0 and rec.dtype.fields["value"][1] == 8
    assert rec.dtype.fields["probe"][1] == 12


def test_block_path_records_follow_the_loop():
    ctx = Context(1024, tag=b"rx0")
    agc, model = AutoGain(), Model()
    agc.set_telemetry(ctx, "agc")
    x = np.full(803, 0.5 + 0j, np.complex64)  # 6 dB below ref_db 0
    agc.steps(x)
    model.steps(x)
    rec = ctx.read()
    chunks = -(-803 // 8)
    assert len(rec) == 2 * chunks
    assert list(rec["probe"]) == [0, 1] * chunks
    assert set(rec["tag"]) == {b"rx0"}
    np.testing.assert_array_equal(rec["value"][0::2], model.gains)
    np.testing.assert_array_equal(rec["value"][1::2], model.levels)
    assert round(float(rec["value"][-2]), 1) == 6.0 and round(float(rec["value"][-1]), 1) == 0.0
    assert ctx.probe_emitted(0) == ctx.probe_emitted(1) == chunks
    assert len(ctx.read()) == 0  # read consumes


def test_step_path_emits_at_each_update():
    ctx = Context()
    agc, model = AutoGain(), Model()
    agc.gain_update_period = model.period = 3
    agc.set_telemetry(ctx, "s")
    for v in np.linspace(0.1, 2.0, 20):
        agc.step(complex(v))
        model.step(complex(v))
    rec = ctx.read()
    np.testing.assert_array_equal(rec["value"][0::2], model.gains)  # 6 updates
    assert len(rec) == 12


def test_attach_is_idempotent_and_names_are_per_prefix():
    ctx = Context()
    a, b = AutoGain(), AutoGain()
    a.set_telemetry(ctx, "a")
    a.set_telemetry(ctx, "a")
    b.set_telemetry(ctx, "b")
    assert ctx.probe_names == ["a.gain_db", "a.level_db", "b.gain_db", "b.level_db"]
    assert [ctx.probe_id(n) for n in ("b.level_db", "a.gain_db", "c.gain_db")] == [3, 0, -1]
    long = AutoGain()
    long.set_telemetry(ctx, "p" * 40)
    assert ctx.probe_names[-1] == "p" * 31  # cut to 31 characters
    with pytest.raises(IndexError):
        ctx.probe_emitted(ctx.probe_count)


def test_sixty_four_probe_limit():
    ctx = Context()
    objs = [AutoGain() for _ in range(33)]
    for i, agc in enumerate(objs[:32]):
        agc.set_telemetry(ctx, f"o{i}")
    assert ctx.probe_count == 64
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        objs[32].set_telemetry(ctx, "o32")
    objs[32].steps(np.ones(64, np.complex64))
    assert ctx.probe_emitted(63) == 0 and len(ctx.read()) == 0  # it stayed detached
    objs[0].set_telemetry(ctx, "o0")  # existing names still attach


def test_decim_thinning_and_detach():
    ctx = Context()
    agc = AutoGain()
    agc.decim = 1
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        agc.set_telemetry(ctx, "t", decim=0)
    agc.set_telemetry(ctx, "t", decim=3)
    x = np.arange(1, 8, dtype=np.complex64)
    agc.steps(x)  # seven updates: records at the 1st, 4th and 7th
    model = Model()
    model.decim = 1
    model.steps(x)
    rec = ctx.read()
    np.testing.assert_array_equal(rec["value"][0::2], [model.gains[i] for i in (0, 3, 6)])
    agc.set_telemetry(None, "t")
    agc.steps(x)
    assert len(ctx.read()) == 0 and ctx.probe_emitted(0) == 3
    agc.set_telemetry(ctx, "t", decim=3)  # phase restarts: the next update emits
    agc.step(1)
    assert len(ctx.read()) == 2


@pytest.mark.parametrize("capacity", [0, 4])
def test_full_ring_drops_and_counts(capacity):
    ctx = Context(capacity)
    agc = AutoGain()
    agc.set_telemetry(ctx, "f")
    agc.steps(np.ones(80, np.complex64))  # 10 updates, 20 records
    assert ctx.dropped == 20 - capacity
    assert len(ctx.read()) == capacity
    agc.steps(np.ones(8, np.complex64))  # room again after reading
    assert len(ctx.read()) == min(capacity, 2)


def test_capsules_and_refusals():
    ctx = Context()
    agc = AutoGain()
    agc.set_telemetry(ctx._capsule, "cap")  # a capsule directly
    assert ctx.probe_count == 2

    class Foreign:
        _capsule = __import__("datetime").datetime_CAPI  # a capsule of another name

    other = Context()
    agc.set_telemetry(other, "x")
    with pytest.raises(ValueError, match="incorrect name"):
        agc.set_telemetry(Foreign(), "y")
    with pytest.raises(AttributeError):
        agc.set_telemetry(object(), "y")
    with pytest.raises(TypeError):
        agc.set_telemetry(ctx, b"bytes prefix")
    with pytest.raises(TypeError):
        agc.set_telemetry(ctx)
    agc.step(1)
    assert len(other.read()) == 2 and len(ctx.read()) == 0  # still attached as before


def test_attached_context_is_kept_alive():
    ctx = Context()
    agc = AutoGain()
    base = sys.getrefcount(ctx)
    agc.set_telemetry(ctx, "k")
    agc.set_telemetry(ctx, "k")
    assert sys.getrefcount(ctx) == base + 1
    agc.set_telemetry(None, "k")
    assert sys.getrefcount(ctx) == base

    # destroyed or dropped while attached: the producer keeps writing into
    # memory it still holds, never into freed memory
    agc.set_telemetry(ctx, "k")
    capsule_holder = Context()
    other = AutoGain()
    other.set_telemetry(capsule_holder._capsule, "c")
    ctx.destroy()
    del capsule_holder
    gc.collect()
    for _ in range(3):
        agc.steps(np.ones(4096, np.complex64))
        other.steps(np.ones(4096, np.complex64))
    agc.destroy()
    other.set_telemetry(None, "c")
    with pytest.raises(RuntimeError, match="^destroyed$"):
        ctx.read()


def test_context_lifecycle():
    ctx = Context()
    ctx.destroy()
    ctx.destroy()
    for call in [ctx.read, lambda: ctx.probe_id("x"), lambda: ctx._capsule, lambda: ctx.dropped]:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    with Context() as ctx:
        pass
    with pytest.raises(RuntimeError, match="^destroyed$"):
        ctx.read()
