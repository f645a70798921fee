import math

import numpy as np
import pytest
from scipy import stats

from vexmor.acquire import CarrierAcquisition

FS, RS = 8000.0, 1000.0
NULL = "carrier_acq_create returned NULL"


def bpsk(freq_hz, n_sym=4000, sps=8, seed=1, snr_db=None):
    """Random +-1 symbols of `sps` samples on a carrier, optionally in noise."""
    rng = np.random.default_rng(seed)
    sym = np.repeat(rng.choice([-1.0, 1.0], n_sym), sps)
    n = np.arange(sym.size)
    x = sym * np.exp(2j * np.pi * freq_hz * n / FS)
    if snr_db is not None:
        sigma = 10 ** (-snr_db / 20) / math.sqrt(2)
        x = x + sigma * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return x.astype(np.complex64)


def sinc2_template(nfft, fs=FS, rs=RS):
    b = fs / (rs * nfft)
    return (np.sinc(b * (np.arange(nfft) - nfft // 2)) ** 2).astype(np.float32)


def hann(n):
    cos = np.cos(np.arange(n) * (2 * np.pi / (n - 1))).astype(np.float32)
    return np.float32(0.5) - np.float32(0.5) * cos


def acquisition_model(x, n_fft, nfft, template, pfa=1e-3, fs=FS):
    """The documented sequential search in numpy: (blocks used, residual Hz) or None."""
    w = hann(n_fft)
    s1 = w.astype(np.float64).sum()
    t = template.astype(np.float64)
    t_spec = np.conj(np.fft.fft(t))
    mean = np.zeros(nfft)
    for k in range(1, x.size // n_fft + 1):
        seg = np.zeros(nfft, np.complex128)
        seg[:n_fft] = w * x[(k - 1) * n_fft : k * n_fft]
        mean += (np.fft.fftshift(np.abs(np.fft.fft(seg)) ** 2) - mean) / k
        y = np.fft.ifft(np.fft.fft(mean / s1**2) * t_spec)
        mag = np.abs(y)
        p0 = int(np.argmax(mag))
        ratio = mag[p0] / np.sort(mag)[nfft // 2]
        thr = 1 + 7.9 * math.sqrt(-2 * math.log(pfa)) * math.sqrt((t * t).sum() / k) / t.sum()
        if ratio > thr:
            f, g, h = y.real[(p0 - 1) % nfft], y.real[p0], y.real[(p0 + 1) % nfft]
            u = p0 + 0.5 * (f - h) / (f - 2 * g + h)
            if u > nfft // 2:
                u -= nfft
            return k, u * fs / nfft
    return None


def looks_needed(snr, n, pd=0.9, pfa=1e-3, limit=100000):
    """Smallest M with Q_M(snr sqrt(2Mn), T_M) >= pd, from scipy's chi-square laws."""

    def p(m):
        return stats.ncx2.sf(stats.chi2.isf(pfa, 2 * m), 2 * m, 2 * m * n * snr * snr)

    if pd > p(limit):
        return limit
    lo, hi = 1, limit
    while lo < hi:
        mid = (lo + hi) // 2
        lo, hi = (lo, mid) if pd <= p(mid) else (mid + 1, hi)
    return lo


# ---------------------------------------------------------------- construction

def test_default_geometry():
    acq = CarrierAcquisition(FS, RS)
    assert (acq.nfft, acq.dwell_target, acq.max_n_blocks) == (512, 1, 100000)
    assert (acq.ready, acq.n_blocks, acq.residual_hz) == (False, 0, 0.0)
    assert acq.state_bytes() == 13112 == len(acq.get_state())


@pytest.mark.parametrize(
    "kwargs, nfft",
    [
        ({"resolution_hz": 50.0}, 1024),          # 160-sample blocks
        ({"zero_pad": 1}, 128),
        ({"resolution_hz": 1e9, "zero_pad": 1, "window": "kaiser"}, 2),  # blocks floor at 2
        ({"window": "kaiser", "beta": 6.0}, 512),
        ({"window": "blackman-harris"}, 512),
    ],
)
def test_transform_length(kwargs, nfft):
    assert CarrierAcquisition(FS, RS, **kwargs).nfft == nfft


@pytest.mark.parametrize("snr", [0.0, 0.02, 0.05, 0.1, 0.27, 2.0])
def test_dwell_target_matches_scipy(snr):
    # Unreachable pd (snr 0) falls back to the block budget of 100000.
    assert CarrierAcquisition(FS, RS, design_snr=snr).dwell_target == looks_needed(snr, 80)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"zero_pad": 0},
        {"pfa": 1.0}, {"pfa": 0.0}, {"pfa": math.nan},
        {"pd": 1.0}, {"pd": -0.1}, {"pd": math.nan},
        {"design_snr": -1.0}, {"design_snr": math.nan}, {"design_snr": math.inf},
        {"sample_rate_hz": 0.0}, {"sample_rate_hz": math.nan}, {"sample_rate_hz": math.inf},
        {"symbol_rate_hz": -1.0}, {"symbol_rate_hz": math.nan}, {"symbol_rate_hz": math.inf},
        {"resolution_hz": math.nan},
        {"resolution_hz": 1e-300},                   # block length beyond any transform
        {"zero_pad": 2**62},
        {"resolution_hz": 1e9},                      # 2-point Hann window sums to 0
        {"psd_template": np.ones(100, np.float32)},
        {"psd_template": np.ones(513, np.float32)},
    ],
)
def test_create_refusals(kwargs):
    args = {"sample_rate_hz": FS, "symbol_rate_hz": RS, **kwargs}
    with pytest.raises(MemoryError, match=f"^{NULL}$"):
        CarrierAcquisition(**args)


def test_argument_errors():
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError, match=r"0\.\.18446744073709551615"):
            CarrierAcquisition(FS, RS, zero_pad=bad)
    with pytest.raises(ValueError) as e:
        CarrierAcquisition(FS, RS, window="hamming")
    assert str(e.value) == (
        'window must be one of "hann", "kaiser", "blackman-harris", got \'hamming\''
    )
    with pytest.raises(TypeError):
        CarrierAcquisition(FS, RS, psd_template=np.ones(512))  # float64: unsafe cast
    with pytest.raises(TypeError):
        CarrierAcquisition(FS)
    acq = CarrierAcquisition(FS, RS)
    with pytest.raises(TypeError):
        acq.steps(np.zeros(80, np.complex128))
    with pytest.raises(AttributeError):
        acq.ready = True


# ---------------------------------------------------------------- detection

@pytest.mark.parametrize("freq", [123.0, -123.0])
@pytest.mark.parametrize("template", ["empty", "none", "explicit"])
def test_documented_example(freq, template):
    tmpl = {"empty": np.zeros(0, np.float32), "none": None,
            "explicit": sinc2_template(512)}[template]
    acq = CarrierAcquisition(FS, RS, psd_template=tmpl)
    acq.steps(bpsk(freq))
    assert acq.ready
    assert round(acq.residual_hz) == freq
    assert acq.n_blocks == 1


@pytest.mark.parametrize(
    "freq, snr_db, kwargs",
    [
        (123.0, -12.0, {}),
        (-741.5, -10.0, {}),
        (3000.0, -12.0, {"resolution_hz": 60.0}),   # 133-sample blocks: nfft 1024
        (250.0, -8.0, {"zero_pad": 2}),
    ],
)
def test_matches_numpy_model_in_noise(freq, snr_db, kwargs):
    x = bpsk(freq, n_sym=20000, seed=3, snr_db=snr_db)
    acq = CarrierAcquisition(FS, RS, **kwargs)
    n_fft = round(FS / kwargs.get("resolution_hz", RS / 10))
    want = acquisition_model(x, n_fft, acq.nfft, sinc2_template(acq.nfft))
    acq.steps(x)
    assert want is not None and want[0] > 1
    assert (acq.ready, acq.n_blocks) == (True, want[0])
    assert acq.residual_hz == pytest.approx(want[1], abs=0.02)


def test_caller_template_steers_the_answer():
    # A template of a narrow line two bins above DC: the lag is measured from it.
    tmpl = np.zeros(512, np.float32)
    tmpl[256 + 2] = 1.0
    tone = np.exp(2j * np.pi * (10 * 15.625) * np.arange(8000) / FS).astype(np.complex64)
    acq = CarrierAcquisition(FS, RS, psd_template=tmpl, window="blackman-harris")
    acq.steps(tone)
    assert acq.ready
    assert acq.residual_hz == pytest.approx(8 * 15.625, abs=0.5)


# ---------------------------------------------------------------- block accounting

def test_partial_blocks_carry_over():
    acq = CarrierAcquisition(FS, RS)
    acq.steps(np.zeros(79, np.complex64))
    assert acq.n_blocks == 0
    acq.steps(np.zeros(1, np.complex64))
    assert acq.n_blocks == 1
    acq.steps(np.zeros(2048, np.complex64))
    assert acq.n_blocks == 1 + 25 and not acq.ready   # silence never fires
    acq.reset()
    assert (acq.n_blocks, acq.ready, acq.residual_hz) == (0, False, 0.0)


def test_split_feeds_match_one_call():
    x = bpsk(-300.0, n_sym=20000, seed=4, snr_db=-12.0)
    whole = CarrierAcquisition(FS, RS)
    whole.steps(x)
    split = CarrierAcquisition(FS, RS)
    for a, b in ((0, 1), (1, 79), (79, 81), (81, 1000), (1000, x.size)):
        split.steps(x[a:b])
    assert (split.ready, split.n_blocks, split.residual_hz) == (
        whole.ready, whole.n_blocks, whole.residual_hz)


def test_fired_and_exhausted_searches_ignore_input():
    acq = CarrierAcquisition(FS, RS)
    acq.steps(bpsk(123.0))
    state = (acq.n_blocks, acq.residual_hz)
    acq.steps(bpsk(-500.0))
    assert (acq.n_blocks, acq.residual_hz) == state
    budget = CarrierAcquisition(FS, RS, max_n_blocks=2)
    budget.steps(np.zeros(800, np.complex64))
    budget.steps(bpsk(123.0))
    assert (budget.n_blocks, budget.ready) == (2, False)
    budget.reset()
    budget.steps(bpsk(123.0))
    assert budget.ready


def test_fixed_dwell_tests_once():
    x = bpsk(123.0)
    acq = CarrierAcquisition(FS, RS, design_snr=0.27, sequential=False)
    assert acq.dwell_target == 3
    acq.steps(x[:160])
    assert (acq.n_blocks, acq.ready) == (2, False)   # would have fired sequentially
    acq.steps(x[160:])
    assert (acq.n_blocks, acq.ready, round(acq.residual_hz)) == (3, True, 123)
    silent = CarrierAcquisition(FS, RS, design_snr=0.27, sequential=False)
    silent.steps(np.zeros(400, np.complex64))
    silent.steps(x)
    assert (silent.n_blocks, silent.ready) == (3, False)


# ---------------------------------------------------------------- state

def test_blob_round_trip_continues_identically():
    x = bpsk(-200.0, n_sym=20000, seed=5, snr_db=-12.0)
    a = CarrierAcquisition(FS, RS)
    a.steps(x[:250])                       # three blocks and a partial one
    assert not a.ready
    b = CarrierAcquisition(FS, RS)
    b.set_state(a.get_state())
    assert b.get_state() == a.get_state()
    a.steps(x[250:])
    b.steps(x[250:])
    assert a.ready and (b.ready, b.n_blocks, b.residual_hz) == (a.ready, a.n_blocks, a.residual_hz)
    b.reset()
    b.set_state(a.get_state())
    assert (b.ready, b.residual_hz) == (True, a.residual_hz)


def _patched(blob, offset, data):
    return blob[:offset] + data + blob[offset + len(data):]


def test_blob_refusals_leave_state():
    acq = CarrierAcquisition(FS, RS)
    acq.steps(bpsk(50.0, n_sym=25, snr_db=-30.0))   # two blocks and 40 samples, no detection
    assert (acq.n_blocks, acq.ready) == (2, False)
    good = acq.get_state()
    u64 = lambda v: int(v).to_bytes(8, "little")
    bad = {
        "magic": _patched(good, 0, b"XXXX"),
        "dwell_target": _patched(good, 24, u64(2)),
        "max_n_blocks": _patched(good, 32, u64(5)),
        "partial_count": _patched(good, 64, u64(81)),
        "psd magic": _patched(good, 72, b"XXXX"),
        "detector magic": _patched(good, 72 + 4136, b"XXXX"),
        "detector pending": _patched(good, 72 + 4136 + 40 + 8 * 512, u64(513)),
    }
    for name, blob in bad.items():
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            acq.set_state(blob)
        assert acq.get_state() == good, name
    other = CarrierAcquisition(FS, RS, max_n_blocks=7)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        other.set_state(good)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        CarrierAcquisition(FS, RS, zero_pad=2).set_state(good)
    full = _patched(good, 64, u64(80))      # a full partial block is processed next call
    acq.set_state(full)
    acq.steps(np.zeros(0, np.complex64))
    assert acq.n_blocks == 3


def test_released_object():
    acq = CarrierAcquisition(FS, RS)
    acq.destroy()
    for call in (lambda: acq.steps([0j]), acq.reset, lambda: acq.ready, lambda: acq.nfft):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
