"""AutoGain and settling_samples against the reference model of the loop."""
import math

import numpy as np
import pytest

from autogain_model import Model
from autogain_model import settling_samples as model_settling
from vexmor.autogain import AutoGain, settling_samples


def noisy_tone(n, amp=2.0, seed=0):
    """A tone with noise and an amplitude drop halfway, so the loop moves both ways."""
    rng = np.random.default_rng(seed)
    a = np.where(np.arange(n) < n // 2, amp, amp * 0.01)
    x = a * np.exp(0.01j * np.arange(n)) + 0.1 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return x.astype(np.complex64)


def configured(ref_db=-3.0, loop_bw=0.01, alpha=0.1, **props):
    agc, model = AutoGain(ref_db, loop_bw, alpha), Model(ref_db, loop_bw, alpha)
    for name, value in props.items():
        setattr(agc, name, value)
        setattr(model, "period" if name == "gain_update_period" else name, value)
    return agc, model


def assert_same_loop(agc, model):
    assert agc.gain_db == model.gain_db
    assert agc.applied_gain_db == pytest.approx(20 * math.log10(model.g_last), abs=1e-12)


def test_defaults_and_documented_numbers():
    agc = AutoGain()
    assert (agc.ref_db, agc.loop_bw, agc.alpha, agc.decim, agc.clip_db, agc.gain_update_period) == (
        0.0, 0.0025, 0.05, 8, 120.0, 1)
    assert (agc.gain_db, agc.applied_gain_db) == (0.0, 0.0)
    assert agc.step(1 + 0j) == 1 + 0j and agc.gain_db == 0.0
    assert agc.step(4 + 0j) == 4 + 0j
    assert round(agc.gain_db, 6) == -0.024276

    agc = AutoGain()
    agc.steps(np.full(1000, 4 + 0j, np.complex64))
    assert round(agc.gain_db, 1) == -12.0
    y = agc.steps(np.full(8, 4 + 0j, np.complex64))
    np.testing.assert_allclose(np.abs(y) ** 2, 1.0, atol=0.005)
    agc.reset()
    assert (agc.gain_db, agc.applied_gain_db) == (0.0, 0.0)


@pytest.mark.parametrize("props", [
    {}, {"gain_update_period": 3}, {"gain_update_period": 0}, {"clip_db": 2.0},
    {"gain_update_period": 5, "clip_db": -1.0, "alpha": 1.0},
])
def test_step_matches_model(props):
    agc, model = configured(**props)
    x = noisy_tone(1500)
    got = [agc.step(complex(v)) for v in x]
    want = [model.step(v) for v in x]
    assert got == want
    assert_same_loop(agc, model)


@pytest.mark.parametrize("props", [
    {"decim": 1}, {"decim": 0}, {"decim": 8}, {"decim": 5, "clip_db": 3.0}, {"decim": 3000},
])
def test_steps_matches_model_over_ragged_blocks(props):
    agc, model = configured(**props)
    x = noisy_tone(2003)
    got = np.concatenate([agc.steps(x[:1000]), agc.steps(x[1000:])])
    want = np.concatenate([model.steps(x[:1000]), model.steps(x[1000:])])
    np.testing.assert_array_equal(got.view(np.uint32), want.view(np.uint32))
    assert_same_loop(agc, model)


@pytest.mark.parametrize("decim", [1, 4, 16])
def test_step_and_steps_reach_the_same_steady_state(decim):
    x = np.full(6000, 0.3 - 0.2j, np.complex64)
    a, b = AutoGain(ref_db=-2.0), AutoGain(ref_db=-2.0)
    b.decim = decim
    y_step = np.array([a.step(complex(v)) for v in x])
    y_steps = b.steps(x)
    assert a.gain_db == pytest.approx(b.gain_db, abs=0.05)
    assert 10 * np.log10(np.mean(np.abs(y_steps[-100:]) ** 2)) == pytest.approx(-2.0, abs=0.05)
    np.testing.assert_allclose(np.abs(y_step[-100:]), np.abs(y_steps[-100:]), rtol=0.01)


def test_clipping_happens_after_measurement():
    agc, model = configured(ref_db=0.0, loop_bw=0.0025, alpha=0.05, clip_db=0.0)
    agc.reset()  # the per-sample clip level follows clip_db from the next update or reset
    model.clip_lin = np.float32(1.0)
    assert agc.step(3 - 2j) == (1 - 1j) == model.step(3 - 2j)
    assert agc.gain_db == model.gain_db < -0.02  # moved by the unclipped power 13
    y = agc.steps(np.full(16, 5 + 5j, np.complex64))
    assert np.all(y == 1 + 1j)


def test_non_finite_input_cannot_poison_the_loop():
    agc = AutoGain()
    with np.errstate(invalid="ignore", over="ignore"):
        y = agc.step(complex(math.nan, 0.5))
        assert y.real == -999451.5  # a NaN component clips to -t
        assert math.isfinite(agc.gain_db) and agc.gain_db < 0
        # parts stay independent: an infinite imaginary part leaves the real part alone
        y = agc.step(complex(0.25, math.inf))
        assert y.imag == 999451.5 and 0 < y.real < 0.25
        agc.steps(np.array([np.nan, np.inf, 1], np.complex64))
    assert math.isfinite(agc.gain_db)
    agc.steps(np.ones(20000, np.complex64))
    assert agc.gain_db == pytest.approx(0.0, abs=0.1)  # and it recovers


def test_properties_store_unchecked_and_refuse_bad_values():
    agc = AutoGain()
    for name, value in [("ref_db", -7.5), ("loop_bw", -1.0), ("alpha", 3.0), ("clip_db", math.inf),
                        ("decim", 0), ("gain_update_period", 2 ** 64 - 1)]:
        setattr(agc, name, value)
        assert getattr(agc, name) == value
    for name in ["ref_db", "decim", "gain_update_period", "clip_db"]:
        with pytest.raises(TypeError):
            delattr(agc, name)
        with pytest.raises(TypeError):
            setattr(agc, name, "x")
    for name in ["gain_db", "applied_gain_db"]:
        with pytest.raises(AttributeError):
            setattr(agc, name, 1.0)
    agc.ref_db = 10.0
    agc.reset()  # re-seeds the detector from the current ref_db: no gain step at once
    agc.step(math.sqrt(10) + 0j)
    assert agc.gain_db == pytest.approx(0.0, abs=1e-3)


def test_multidimensional_input_and_out_rules():
    x = noisy_tone(64).reshape(8, 8)
    flat = AutoGain().steps(x.ravel())
    y = AutoGain().steps(x)
    assert y.shape == (64,)
    np.testing.assert_array_equal(y, flat)
    buf = x.ravel().copy()
    assert AutoGain().steps(buf, out=buf) is buf
    np.testing.assert_array_equal(buf, flat)
    with pytest.raises(ValueError, match=r"^out length 65 != input length 64$"):
        AutoGain().steps(x, out=np.empty(65, np.complex64))
    for bad in [np.empty(64, np.complex128), np.empty(128, np.complex64)[::2],
                np.empty(64, np.float32)]:
        with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray"):
            AutoGain().steps(x, out=bad)
    with pytest.raises(TypeError):
        AutoGain().steps(np.ones(4, np.complex128))
    assert AutoGain().steps([]).shape == (0,)


def test_state_blob_carries_configuration():
    a, _ = configured(ref_db=-2.0, loop_bw=0.003, alpha=0.07, decim=5, clip_db=9.5,
                      gain_update_period=4)
    x = noisy_tone(300)
    for v in x:
        a.step(complex(v))
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 120
    assert blob[:16] == b"AUT \x03\x00\x01\x00\x78\x00\x00\x00\x00\x00\x00\x00"
    b = AutoGain(5.0, 0.1, 0.9)
    b.set_state(blob)
    assert (b.ref_db, b.loop_bw, b.alpha, b.decim, b.clip_db, b.gain_update_period) == (
        -2.0, 0.003, 0.07, 5, 9.5, 4)
    assert [a.step(complex(v)) for v in x] == [b.step(complex(v)) for v in x]
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
    assert a.get_state() == b.get_state()


def test_state_refusals_leave_the_object_unchanged():
    agc = AutoGain()
    agc.steps(noisy_tone(100))
    before = agc.get_state()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        agc.set_state(bytearray(before))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        agc.set_state(before[:-1])
    for offset in [0, 4, 6, 8]:
        bad = bytearray(before)
        bad[offset] ^= 1
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            agc.set_state(bytes(bad))
    assert agc.get_state() == before


def test_lifecycle():
    agc = AutoGain()
    assert agc.destroy() is None and agc.destroy() is None
    for call in [agc.reset, lambda: agc.step(1), lambda: agc.steps([1]), agc.get_state,
                 lambda: agc.gain_db, lambda: setattr(agc, "decim", 2),
                 lambda: agc.set_telemetry(None, "x")]:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    with AutoGain() as agc:
        pass
    with pytest.raises(RuntimeError, match="^destroyed$"):
        agc.step(1)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        AutoGain.__new__(AutoGain).steps([1])
    with pytest.raises(TypeError):
        AutoGain(ref_db="loud")


@pytest.mark.parametrize("args", [
    (0.0025, 0.05, 0.0, 0.5), (0.0025, 0.05, 6.0, 0.5), (0.0025, 0.05, -6.0, 0.5),
    (0.01, 0.2, 20.0, 0.1), (0.05, 1.0, -30.0, 1.0), (0.5, 1.0, 40.0, 0.01),
])
def test_settling_samples_matches_model(args):
    assert settling_samples(*args) == model_settling(*args)


def test_settling_samples_refusals():
    assert settling_samples(0.0025, 0.05, 0.0, 0.5) == 1
    assert settling_samples(loop_bw=0.0025, alpha=0.05, gain_err_db=6.0, tol_db=0.5) > 100
    for args in [(0.0, 0.05, 6.0, 0.5), (-0.1, 0.05, 6.0, 0.5), (0.01, 1.5, 6.0, 0.5),
                 (0.01, 0.0, 6.0, 0.5), (0.01, 0.05, math.nan, 0.5), (0.01, 0.05, math.inf, 0.5),
                 (0.01, 0.05, 6.0, 0.0), (math.nan, 0.05, 6.0, 0.5),
                 (1e-300, 0.05, 6.0, 0.5), (5e-324, 0.05, 6.0, 0.5)]:
        assert settling_samples(*args) == 0, args
    with pytest.raises(TypeError):
        settling_samples(0.01, 0.05, 6.0)
