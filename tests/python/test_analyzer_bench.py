"""What a bench analyzer guarantees of its display: a clean window skirt, no
images of signals outside the span, and true levels across the whole span.

Levels are checked against the input's own construction (a tone of amplitude
A reads 20 log10 A dBFS; white noise of power s2 reads s2 * rbw / fs per bin).
"""
import numpy as np
import pytest

from vexmor.analyzer import Specan
from vexmor.measure import display_freqs, make_specan

TONE = 0.5  # -6.02 dBFS
TONE_DB = 20 * np.log10(TONE)

# fs, span, rbw: the settings a user reaches, over every way the rate comes down
BENCH = [
    (2.4e6, 200e3, 1e3),
    (2.4e6, 390e3, 1e3),
    (2.4e6, 781.25e3, 1e3),
    (2.4e6, 600e3, 3e3),
    (2.4e6, 1e6, 3e3),        # no decimation at all
    (2.048e6, 200e3, 500.0),  # the README's
    (10e6, 200e3, 1e3),       # a CIC ahead of the final filter
    (10e6, 12.5e3, 100.0),
]


def tone(n, f, fs, amp=TONE):
    t = np.arange(n, dtype=np.float64)
    return amp * np.exp(2j * np.pi * f / fs * t)


def frame_of(sa, x):
    """The newest frame of x, after the chain's start-up."""
    frame = sa.execute(x.astype(np.complex64))
    assert frame is not None
    return frame.astype(np.float64)


def need(sa, fs, frames=2):
    """Input samples for `frames` frames plus the chain's start-up."""
    return int(np.ceil((frames * sa.n * sa.navg + 64) * fs / sa.fs_out)) + 4096


@pytest.mark.parametrize("fs,span,rbw", BENCH)
def test_tone_skirt_is_below_80_dbc_at_10_rbw_and_100_dbc_at_50_rbw(fs, span, rbw):
    sa = make_specan(fs, span, rbw)
    assert sa.rbw == pytest.approx(rbw, rel=1e-3)  # the window realises what was asked
    freqs = display_freqs(sa)
    f0 = 0.1 * span + 0.37 * (freqs[1] - freqs[0])  # between display bins: the worst case
    frame = frame_of(sa, tone(need(sa, fs), f0, fs))
    peak = frame.max()
    assert peak == pytest.approx(TONE_DB, abs=1.5)  # scalloping of a half bin at most
    away = np.abs(freqs - f0)
    assert frame[away >= 10 * rbw].max() <= peak - 80
    assert frame[away >= 50 * rbw].max() <= peak - 100


def test_the_documented_chain_shows_the_faults_the_bench_chain_removes():
    # README geometry: the rectangular window's skirt and the CIC's image of a
    # tone beside the span are plainly visible without the bench chain.
    fs, span, rbw = 2.048e6, 200e3, 500.0
    plain = Specan(fs=fs, span=span, rbw=rbw)
    freqs = display_freqs(plain)
    f0 = 20e3 + 0.37 * (freqs[1] - freqs[0])
    frame = frame_of(plain, tone(need(plain, fs), f0, fs))
    assert frame[np.abs(freqs - f0) >= 10 * rbw].max() > frame.max() - 60
    ghost = frame_of(Specan(fs=fs, span=span, rbw=rbw), tone(need(plain, fs), 165e3, fs))
    assert ghost.max() > TONE_DB - 40


def outside_tones(sa, fs, span, rbw):
    """Tone frequencies from 20 RBW beyond the span's edge to the band edge, both sides."""
    lo = span / 2 + 20 * rbw
    hi = 0.495 * fs
    if hi <= lo:
        return []
    f = np.geomspace(lo, hi, 9)
    return list(f) + list(-f[::2])


@pytest.mark.parametrize("fs,span,rbw", BENCH)
def test_tones_outside_the_span_leave_nothing_above_minus_80_dbc_inside(fs, span, rbw):
    sa = make_specan(fs, span, rbw)
    n = need(sa, fs)
    for f in outside_tones(sa, fs, span, rbw):
        sa.reset()
        frame = frame_of(sa, tone(n, f, fs))
        assert frame.max() <= TONE_DB - 80, f


# fs, span, rbw, bench: every decimation path of both chains
FLAT = [
    (2.048e6, 200e3, 500.0, False),  # one CIC (the README's)
    (1.024e6, 200e3, 2e3, False),    # two halfbands
    (512e3, 200e3, 2e3, False),      # one halfband
    (2.4e6, 1e6, 3e3, False),        # resampler alone, decimating
    (2.4e6, 390e3, 1e3, False),      # resampler alone, by 4.8
    (10e6, 200e3, 1e3, False),       # CIC and a decimating resampler
    (4e6, 200e3, 1e3, False),        # CIC and an interpolating resampler
    (100e3, 200e3, 1e3, False),      # rate 1: the half-sample resampler
    (2.048e6, 200e3, 500.0, True),   # bench: final filter only
    (10e6, 200e3, 1e3, True),        # bench: CIC and final filter
    (2.4e6, 1e6, 3e3, True),         # bench: nothing to decimate
]


@pytest.mark.parametrize("fs,span,rbw,bench", FLAT)
def test_tones_read_their_level_across_the_whole_span(fs, span, rbw, bench):
    sa = Specan(fs=fs, span=span, rbw=rbw, bench=bench)
    freqs = display_freqs(sa)
    half = (sa.display_size - 1) // 2
    step = sa.nfft // sa.n  # tones on whole-segment bins do not leak into each other
    where = [0.0, 0.3, -0.5, 0.7, -0.85, 0.97]
    bins = [half + int(round(w * half / step)) * step for w in where]
    amp = 0.1
    n = need(sa, fs)
    x = sum(tone(n, freqs[b], fs, amp) for b in bins)
    frame = frame_of(sa, x)
    assert frame[bins] == pytest.approx(np.full(len(bins), 20 * np.log10(amp)), abs=0.2)


@pytest.mark.parametrize("fs,span,rbw,bench", FLAT)
def test_white_noise_reads_a_flat_floor(fs, span, rbw, bench):
    n = Specan(fs=fs, span=span, rbw=rbw, bench=bench).n
    sa = Specan(fs=fs, span=span, rbw=rbw, bench=bench, navg=max(16, (1 << 17) // n))
    power = 0.01
    rng = np.random.default_rng(7)
    n = need(sa, fs)
    x = np.sqrt(power / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    frame = frame_of(sa, x)
    expected = 10 * np.log10(power * sa.rbw / fs)
    blocks = np.array_split(10 ** (frame / 10), 8)  # eight stretches, centre to both edges
    levels = 10 * np.log10([b.mean() for b in blocks])
    assert levels == pytest.approx(np.full(8, expected), abs=0.3)


def test_flatten_off_gives_the_uncorrected_frames():
    kw = dict(fs=2.048e6, span=200e3, rbw=500.0)
    flat, raw = Specan(**kw), Specan(**kw, flatten=False)
    freqs = display_freqs(raw)
    edge = freqs[-5]
    x = tone(need(raw, 2.048e6), edge, 2.048e6)
    a, b = frame_of(flat, x), frame_of(raw, x)
    cic = (np.sin(np.pi * edge * 8 / 2.048e6) / (8 * np.sin(np.pi * edge / 2.048e6))) ** 4
    assert b[-5] - a[-5] == pytest.approx(20 * np.log10(cic), abs=0.05)  # about -9 dB
    assert a[-5] == pytest.approx(TONE_DB, abs=0.1)


# fs, span, rbw through the command line: the README's geometry, a long chain
# of stages, one stage, and none
CLI = [(2.048e6, 200e3, 500.0), (10e6, 200e3, 1e3), (2.4e6, 390e3, 1e3), (2.4e6, 1e6, 3e3)]


@pytest.mark.parametrize("fs,span,rbw", CLI)
def test_the_csv_trace_is_clean_flat_and_free_of_images(tmp_path, fs, span, rbw, capsys):
    from vexmor.__main__ import main
    from vexmor.capture import write_sigmf

    fc = 100e6
    probe = make_specan(fs, span, rbw)
    freqs = display_freqs(probe) - probe.center
    half = (probe.display_size - 1) // 2
    inside = [freqs[half + int(w * half)] for w in (0.0, 0.45, -0.9)]  # on display bins
    beside = span / 2 + 40 * rbw + 0.3 * (fs / 2 - span / 2)            # strong, outside the span
    n = need(probe, fs, frames=3)
    x = sum(tone(n, f, fs, 0.05) for f in inside) + tone(n, beside, fs, 0.5)
    _, data = write_sigmf(tmp_path / "c", x.astype(np.complex64), fs, fc)
    csv = tmp_path / "trace.csv"
    assert main(["spectrum", str(data), "--span", str(span), "--rbw", str(rbw), "--csv", str(csv),
                 "--max-hold"]) == 0
    out = capsys.readouterr().out
    assert f"RBW {rbw / 1e3:g} kHz kaiser" in out or f"RBW {rbw:g} Hz kaiser" in out
    table = np.genfromtxt(csv, delimiter=",", names=True)
    assert table.dtype.names == ("frequency_hz", "mean_dbfs", "max_hold_dbfs")
    f, level = table["frequency_hz"] - fc, table["mean_dbfs"]
    assert f == pytest.approx(freqs)
    want = 20 * np.log10(0.05)
    on = [int(np.argmin(abs(f - t))) for t in inside]
    assert level[on] == pytest.approx(np.full(3, want), abs=0.2)  # flat
    away = np.min([abs(f - t) for t in inside], axis=0)
    # the skirt of each tone, and nothing from the strong tone beside the span
    assert level[away >= 10 * rbw].max() <= want - 80
    assert level[away >= 50 * rbw].max() <= max(want - 100, 20 * np.log10(0.5) - 100)


def test_json_carries_the_trace_and_the_effective_rbw(tmp_path, capsys):
    import json

    from vexmor.__main__ import main
    from vexmor.capture import write_sigmf

    fs = 48e3
    _, data = write_sigmf(tmp_path / "t", tone(1 << 14, 3e3, fs).astype(np.complex64), fs, 0.0)
    assert main(["spectrum", str(data), "--span", "30k", "--rbw", "300", "--window", "hann",
                 "--min-hold", "--json"]) == 0
    doc = json.loads(capsys.readouterr().out)
    trace = doc["trace"]
    assert set(trace) == {"frequency_hz", "mean_dbfs", "min_hold_dbfs"}
    assert len(trace["frequency_hz"]) == len(trace["mean_dbfs"]) == doc["bins"]
    # Hann realises 1.5 bins of its segment, not the requested RBW
    w = np.hanning(256)
    assert doc["window"] == "hann" and doc["requested_rbw_hz"] == 300
    assert doc["rbw_hz"] == pytest.approx(fs * 256 * np.sum(w**2) / np.sum(w) ** 2 / 256, rel=1e-3)
    peak = int(np.argmax(trace["mean_dbfs"]))
    assert trace["frequency_hz"][peak] == pytest.approx(3e3, abs=fs / 512)


def test_bench_state_resumes_the_stream_exactly():
    kw = dict(fs=2.048e6, span=100e3, rbw=1e3, center=20e3, bench=True)  # mixing off centre
    a, b = Specan(**kw), Specan(**kw)
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(200_000) + 1j * rng.standard_normal(200_000)).astype(np.complex64)
    a.execute(x[:77_777])
    blob = a.get_state()
    assert len(blob) == a.state_bytes()
    b.set_state(blob)
    fa, fb = a.execute(x[77_777:]), b.execute(x[77_777:])
    assert fa is not None and np.array_equal(fa, fb)
    with pytest.raises(ValueError):
        Specan(**dict(kw, bench=False)).set_state(blob)  # another chain
