import numpy as np
import pytest
import scipy.signal

from vexmor.filter import FIR, MovingAverage, design_lowpass


def noise(n, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def fir_reference(taps, x):
    """Direct-form FIR in float64 over the whole stream (zero initial state)."""
    return np.convolve(np.asarray(taps, np.complex128), x.astype(np.complex128))[: len(x)]


# ---------------------------------------------------------------- FIR

TAP_SETS = {
    "real-1": np.array([1.5], np.float32),
    "real-3": np.array([0.25, 0.5, 0.25], np.float32),
    "real-64": np.random.default_rng(1).standard_normal(64).astype(np.float32),
    "complex-7": noise(7, 2),
    "complex-64": noise(64, 3),
}


@pytest.mark.parametrize("name", sorted(TAP_SETS))
def test_fir_matches_convolution_for_any_block_split(name):
    taps = TAP_SETS[name]
    x = noise(1000)
    ref = fir_reference(taps, x)
    whole = FIR(taps).execute(x)
    np.testing.assert_allclose(whole, ref, rtol=0, atol=2e-5 * np.abs(taps).sum() * 4)
    f = FIR(taps)
    pieces = [f.execute(x[a:b]) for a, b in ((0, 1), (1, 8), (8, 108), (108, 1000))]
    np.testing.assert_array_equal(np.concatenate(pieces), whole)


def test_fir_real_taps_equal_sequential_float32_sum_exactly():
    taps = TAP_SETS["real-64"]
    x = noise(300)
    xe = np.concatenate([np.zeros(63, np.complex64), x]).view(np.float32).reshape(-1, 2)
    expected = np.zeros((300, 2), np.float32)
    for k in range(64):  # tap order, one float32 rounding per product and per sum
        expected += taps[k] * xe[63 - k: 63 - k + 300]
    got = FIR(taps).execute(x).view(np.float32).reshape(-1, 2)
    np.testing.assert_array_equal(got, expected)


def test_fir_impulse_response_carry_over_and_reset():
    impulse = np.array([1, 0, 0], np.complex64)
    np.testing.assert_array_equal(FIR(np.array([0.25, 0.5, 0.25], np.complex64)).execute(impulse),
                                  [0.25, 0.5, 0.25])
    g = FIR([0.25, 0.5, 0.25])
    ramp = np.array([1, 2, 3], np.complex64)
    first = g.execute(ramp)
    np.testing.assert_array_equal(first, [0.25, 1.0, 2.0])
    np.testing.assert_array_equal(g.execute(ramp), [2.25, 1.75, 2.0])  # inputs 2, 3 carried over
    g.reset()
    np.testing.assert_array_equal(g.execute(ramp), first)


def test_fir_state_blob_holds_the_last_inputs():
    f = FIR([1.0, 2.0, 3.0])
    assert f.state_bytes() == 32
    f.execute(np.array([1 + 2j, 3 + 4j, 5 + 6j], np.complex64))
    blob = f.get_state()
    assert blob[:4] == b"FIR_"
    np.testing.assert_array_equal(np.frombuffer(blob[16:], "<f4"), [3, 4, 5, 6])
    g = FIR([1.0, 2.0, 3.0])
    g.set_state(blob)
    x = noise(50)
    np.testing.assert_array_equal(g.execute(x), f.execute(x))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        FIR([1.0, 2.0]).set_state(blob)


def test_fir_one_tap_has_no_delay_line():
    f = FIR([2j])
    assert f.state_bytes() == 16
    np.testing.assert_array_equal(f.execute([1, 1j]), [2j, -2])


@pytest.mark.parametrize(
    "taps,is_real",
    [(np.ones(3, np.float32), True), ([1.0, 1.0], False), (np.ones(2, np.complex64), False),
     (np.ones(2, np.int8), False)],
)
def test_fir_tap_path_selection(taps, is_real):
    f = FIR(taps)
    assert f.is_real is is_real and f.num_taps == len(taps)


def test_fir_construction_errors():
    with pytest.raises(MemoryError, match="^fir_create returned NULL$"):
        FIR(np.array([], np.complex64))
    with pytest.raises(MemoryError, match="^fir_create returned NULL$"):
        FIR(np.array([], np.float32))
    with pytest.raises(TypeError):
        FIR(np.ones(3))  # float64 does not cast safely to complex64
    with pytest.raises(ValueError):
        FIR(np.ones((2, 2), np.complex64))
    with pytest.raises(TypeError):
        FIR()


def test_fir_empty_block_and_max_out():
    f = FIR([1.0, 1.0])
    f.execute([5.0])
    y = f.execute(np.zeros(0, np.complex64))
    assert y.dtype == np.complex64 and y.shape == (0,)
    np.testing.assert_array_equal(f.execute([0.0]), [5.0])  # delay line untouched
    assert f.execute_max_out() == 0
    buf = np.zeros(10, np.complex64)
    assert f.execute([1, 2], out=buf).shape == (2,)


# ---------------------------------------------------------------- MovingAverage


def boxcar_model(x, n, gain):
    """The documented recursion in float32: difference first, then into the sum."""
    scale = np.float32(gain * (1.0 / n))
    ring = np.zeros(64, np.complex64)
    acc_r = acc_i = np.float32(0)
    pos, out = 0, []
    for v in x.astype(np.complex64):
        acc_r = np.float32(acc_r + np.float32(v.real - ring[pos].real))
        acc_i = np.float32(acc_i + np.float32(v.imag - ring[pos].imag))
        ring[pos] = v
        pos = (pos + 1) % n
        out.append(complex(scale * acc_r, scale * acc_i))
    return np.array(out, np.complex64)


@pytest.mark.parametrize("n,gain", [(1, 1.0), (2, 1.0), (5, 0.5), (64, 3.0)])
def test_moving_average_matches_model_and_block_splits(n, gain):
    x = noise(400, n)
    ref = boxcar_model(x, n, gain)
    m = MovingAverage(n, gain)
    got = np.concatenate([m.steps(x[:7]), m.steps(x[7:8]), m.steps(x[8:])])
    np.testing.assert_array_equal(got, ref)
    m2 = MovingAverage(len=n, gain=gain)
    np.testing.assert_array_equal([m2.step(complex(v)) for v in x[:50]], ref[:50])


def test_moving_average_documented_examples():
    m = MovingAverage(2)
    assert [m.step(v) for v in (1, 3, 3)] == [0.5, 2.0, 3.0]
    np.testing.assert_allclose(MovingAverage(3).steps(np.ones(5, np.complex64)).real,
                               [1 / 3, 2 / 3, 1, 1, 1], rtol=1e-6)
    m = MovingAverage(4, gain=2.0)
    assert m.steps(np.full(6, 0.5, np.complex64))[-1] == 1.0
    m = MovingAverage(2)
    m.steps(np.ones(4, np.complex64))
    m.reset()
    assert m.step(1) == 0.5


def test_moving_average_gain_property():
    m = MovingAverage(2)
    m.step(1)
    m.gain = 4.0
    assert m.gain == 4.0 and m.step(1) == 4.0  # window sum untouched, new scale applied
    assert m.len == 2


@pytest.mark.parametrize("n", [0, 65, 2**64 - 1])
def test_moving_average_rejects_bad_lengths(n):
    with pytest.raises(MemoryError, match="^boxcar_create returned NULL$"):
        MovingAverage(n)


def test_moving_average_blob_restores_length_and_gain():
    a = MovingAverage(2, gain=3.0)
    a.steps(noise(5))
    b = MovingAverage(5)
    assert a.state_bytes() == b.state_bytes() == 576
    b.set_state(a.get_state())
    assert b.len == 2 and b.gain == 3.0
    x = noise(20, 9)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))


def _boxcar_blob(length, pos):
    blob = bytearray(MovingAverage(2).get_state())
    blob[16:24] = length.to_bytes(8, "little")
    blob[24:32] = pos.to_bytes(8, "little")
    return bytes(blob)


@pytest.mark.parametrize("length,pos", [(0, 0), (65, 0), (2, 2), (2, 2**63)])
def test_moving_average_refuses_blob_that_would_index_outside_the_ring(length, pos):
    m = MovingAverage(2)
    before = m.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        m.set_state(_boxcar_blob(length, pos))
    assert m.get_state() == before


def test_moving_average_step_keeps_parts_independent():
    m = MovingAverage(1)
    assert m.step(complex(0.5, float("nan"))).real == 0.5
    with pytest.raises(TypeError):
        m.step("x")


# ---------------------------------------------------------------- design_lowpass


def lowpass_reference(fpass, fstop, atten):
    """Length estimate, beta and windowed sinc from scipy's Kaiser tools."""
    est = int((atten - 8) / ((fstop - fpass) / 2 * 14.357078426905355) + 1) | 1
    n = (est + 1) | 1
    beta = scipy.signal.kaiser_beta(atten) if atten > 50 else (
        0.5842 * (atten - 21) ** 0.4 + 0.07886 * (atten - 21) if atten >= 21 else 0.0)
    w = scipy.signal.windows.kaiser(n, float(np.float32(beta))).astype(np.float32)
    d = np.arange(n) - (n - 1) // 2
    c = (fpass + fstop) / 2
    s = np.where(d == 0, c, np.sin(np.pi / 2 * (fpass + fstop) * d) / (np.pi * np.where(d, d, 1)))
    return (w.astype(np.float64) * s).astype(np.float32)


@pytest.mark.parametrize("args", [(0.4, 0.6, 60.0), (0.2, 0.3, 40.0), (0.1, 0.5, 15.0),
                                  (0.05, 0.15, 80.0)])
def test_design_lowpass_matches_reference(args):
    h = design_lowpass(*args)
    ref = lowpass_reference(*args)
    assert h.dtype == np.float32 and h.shape == ref.shape
    np.testing.assert_allclose(h, ref, rtol=2e-6, atol=1e-8)
    np.testing.assert_array_equal(h, h[::-1])


def test_design_lowpass_documented_defaults():
    h = design_lowpass()
    assert len(h) == 39 and h[19] == 0.5
    assert h[0] == pytest.approx(-0.000342, abs=5e-7)
    assert round(float(h.astype(np.float64).sum()), 5) == 0.99995
    assert len(design_lowpass(0.2, 0.3, 40.0)) == 47
    w = design_lowpass(fpass=0.1, fstop=0.5, atten_db=15.0)  # rectangular window
    d = np.arange(len(w)) - len(w) // 2
    np.testing.assert_allclose(w, np.sinc(0.3 * d) * 0.3, rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize("args", [(0.6, 0.4, 60.0), (0.4, 0.4, 60.0), (0.4, 0.6, 8.0),
                                  (0.4, 0.6, -3.0), (float("nan"), 0.6, 60.0),
                                  (0.4, float("inf"), 60.0)])
def test_design_lowpass_refuses_meaningless_arguments(args):
    with pytest.raises(ValueError, match="fstop > fpass"):
        design_lowpass(*args)


@pytest.mark.parametrize("args", [(0.4, 0.6, 1e8), (0.4, 0.6, 2.0**31), (0.4, 0.4 + 1e-12, 60.0),
                                  (0.0, 1e-300, 60.0)])
def test_design_lowpass_refuses_more_than_its_maximum_length(args):
    with pytest.raises(ValueError, match="more than the maximum of 1048575"):
        design_lowpass(*args)


def test_design_lowpass_gives_its_maximum_length():
    # The longest estimate still within the bound: (A - 8) / (dF * 14.357...) + 1 = 1048572.x.
    atten, width = 60.0, 52.0 / (1048571.5 * 14.357078426905355)
    h = design_lowpass(0.5 - width, 0.5 + width, atten)
    assert len(h) == 1048575


def test_design_lowpass_filters_as_designed():
    h = design_lowpass(0.4, 0.6, 60.0)
    w, resp = scipy.signal.freqz(h, worN=2048)
    f = w / np.pi
    assert np.all(np.abs(20 * np.log10(np.abs(resp[f <= 0.35]))) < 0.1)
    assert np.all(20 * np.log10(np.abs(resp[f >= 0.65])) < -55)


def test_steady_state_with_out_allocates_no_sample_buffers():
    import tracemalloc

    x = noise(1 << 16)
    buf = np.empty_like(x)
    f, m = FIR(design_lowpass()), MovingAverage(8)
    f.execute(x, out=buf)
    m.steps(x, out=buf)
    tracemalloc.start()
    try:
        for _ in range(20):
            f.execute(x, out=buf)
            m.steps(x, out=buf)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < x.nbytes // 8
