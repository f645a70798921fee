import math
import traceback

import numpy as np
import pytest

from vexmor.analyzer import Specan

BASE = dict(fs=2.048e6, span=200e3, rbw=500.0)


def make(**kw):
    return Specan(**dict(BASE, **kw))


def tone(n, f, fs, amp=1.0, start=0):
    t = np.arange(start, start + n, dtype=np.float64)
    return (amp * np.exp(2j * np.pi * f / fs * t)).astype(np.complex64)


# ---------------------------------------------------------------- construction

# kwargs -> fs_out, n, nfft, display_size, state_bytes
GEOMETRY = [
    (dict(BASE), 256000.0, 512, 1024, 801, 12561),
    (dict(BASE, rbw=600.0), 256000.0, 512, 1024, 801, 12561),
    (dict(fs=1.024e6, span=200e3, rbw=2e3), 256000.0, 128, 256, 201, 44 + 16 + 2 * 1068 + 2088 + 1024 + 24),
    (dict(fs=100e3, span=200e3, rbw=1e3), 100e3, 128, 256, 201, 44 + 16 + 848 + 2088 + 1024 + 24),
    (dict(fs=1000.0, span=1000.0, rbw=600.0), 1000.0, 2, 4, 3, None),
    (dict(BASE, navg=4), 256000.0, 512, 1024, 801, 12561 + 3 * 8 * 512),
]


@pytest.mark.parametrize("kw,fs_out,n,nfft,disp,size", GEOMETRY)
def test_geometry(kw, fs_out, n, nfft, disp, size):
    sa = Specan(**kw)
    assert (sa.fs_out, sa.n, sa.nfft, sa.display_size) == (fs_out, n, nfft, disp)
    assert sa.execute_max_out() == disp
    assert sa.span == kw["span"] and sa.navg == kw.get("navg", 1)
    if size is not None:
        assert sa.state_bytes() == size == len(sa.get_state())


def test_documented_rbw_and_beta():
    sa = Specan(**BASE)
    assert sa.beta == 0.0 and sa.rbw == 500.0
    sa = make(rbw=600.0)
    assert sa.beta == pytest.approx(3.571, abs=1e-3)
    assert sa.rbw == pytest.approx(600.0, rel=1e-6)
    hann = make(window="hann")
    n = 512
    w = np.hanning(n)
    enbw = n * np.sum(w**2) / np.sum(w) ** 2
    assert hann.beta == 0.0
    assert hann.rbw == pytest.approx(256000.0 * enbw / n, rel=1e-6)
    assert hann.rbw == pytest.approx(1.5 * 256000.0 / n, rel=1e-2)


@pytest.mark.parametrize(
    "kw,cause",
    [
        (dict(BASE, rbw=0.0), "rbw must be a positive finite number of Hz, got 0"),
        (dict(BASE, span=-1.0), "span must be a positive finite number of Hz, got -1"),
        (dict(BASE, fs=0.0), "fs must be a positive finite number of Hz, got 0"),
        (dict(BASE, navg=0), "navg must be at least 1, got 0"),
        (dict(BASE, fs=math.nan), "fs must be a positive finite number of Hz, got nan"),
        (dict(BASE, span=math.inf), "span must be a positive finite number of Hz, got inf"),
        (dict(BASE, rbw=math.nan), "rbw must be a positive finite number of Hz, got nan"),
        (dict(BASE, center=math.inf), "center must be finite, got inf"),
        (dict(BASE, src_center=math.nan), "src_center must be finite, got nan"),
        (dict(BASE, rbw=1e-300), "rbw 1e-300 Hz needs a transform beyond the analyzer's "
                                 "largest; valid: rbw >= 0.0019073486328125 Hz"),
        (dict(BASE, full_scale=0.0), "full_scale must be a positive finite amplitude, got 0"),
        (dict(BASE, navg=2**62), "navg 4611686018427387904 makes a frame too large; "
                                 "valid: 1 .. 1048575 for this rbw"),
    ],
)
def test_refused_construction_keeps_its_error_and_names_the_cause(kw, cause):
    with pytest.raises(MemoryError, match="^specan_create returned NULL$") as info:
        Specan(**kw)
    assert type(info.value.__cause__) is ValueError
    assert str(info.value.__cause__).startswith(cause)
    shown = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert "direct cause" in shown and cause in shown


def test_window_string_and_argument_errors():
    with pytest.raises(ValueError) as e:
        make(window="blackman-harris")
    assert str(e.value) == "window must be one of \"hann\", \"kaiser\", got 'blackman-harris'"
    with pytest.raises(TypeError):
        Specan(2.048e6, 200e3)
    with pytest.raises(TypeError):
        make(navg="4")


# ---------------------------------------------------------------- frames and levels

def test_zeros_read_floor():
    sa = make(rbw=600.0)
    assert sa.execute(np.zeros(64, np.complex64)) is None
    frame = sa.execute(np.zeros(65536, np.complex64))
    assert frame.dtype == np.float32 and frame.shape == (801,)
    np.testing.assert_allclose(frame, -200.0, atol=1e-3)
    sa = make(offset_db=7.5)
    np.testing.assert_allclose(sa.execute(np.zeros(65536, np.complex64)), -192.5, atol=1e-3)


def test_smallest_display_stays_inside_spectrum():
    sa = Specan(fs=1000.0, span=1000.0, rbw=600.0)
    frame = sa.execute(np.zeros(16, np.complex64))
    np.testing.assert_allclose(frame, -200.0, atol=1e-3)


# Tone offset from the display centre (in 250 Hz display bins), amplitude,
# keywords -> expected level at that bin.
LEVELS = [
    (10, 1.0, {}, 0.0),
    (-10, 0.1, {}, -20.0),
    (10, 1.0, dict(offset_db=10.0), 10.0),
    (4, 2.0, dict(full_scale=2.0), 0.0),
    (10, 2048.0, dict(bits=12), 0.0),  # 12-bit full scale through the CIC chain
    (10, 512.0, dict(bits=12), -12.04),
    (-6, 0.5, dict(fs=1.024e6, rbw=2e3), -6.02),  # two halfbands, 1 kHz bins
    (3, 1.0, dict(fs=2.56e6, rbw=1e3), 0.0),  # CIC 16 and a resampler
]


@pytest.mark.parametrize("k,amp,kw,level", LEVELS)
def test_tone_level_at_bin(k, amp, kw, level):
    sa = Specan(**dict(BASE, **kw))
    bin_hz = sa.fs_out / sa.nfft
    x = tone(200000, k * bin_hz, sa_fs(kw), amp)
    frame = sa.execute(x)
    mid = (sa.display_size - 1) // 2
    assert int(np.argmax(frame)) == mid + k
    assert frame[mid + k] == pytest.approx(level, abs=0.05)


def sa_fs(kw):
    return kw.get("fs", BASE["fs"])


def test_hann_frame_matches_numpy_periodogram():
    # An off-bin tone: the frame around it is the window's spectrum, which
    # numpy computes from the ideal decimated tone.
    sa = make(window="hann")
    f = 2630.0
    frame = sa.execute(tone(65536, f, 2.048e6))
    n, nfft = sa.n, sa.nfft
    w = np.hanning(n).astype(np.float32)
    seg = w * np.exp(2j * np.pi * f / sa.fs_out * np.arange(n))
    ref = np.fft.fftshift(np.abs(np.fft.fft(seg, nfft)) ** 2) / w.astype(np.float64).sum() ** 2
    ref_db = 10 * np.log10(ref[nfft // 2 - 400 : nfft // 2 + 401])
    near = slice(400 + 3, 400 + 19)
    assert ref_db[near].min() > -48.0
    np.testing.assert_allclose(frame[near], ref_db[near], atol=0.05)


def test_centres_and_retune_move_the_tone():
    src = 100e6
    sa = make(src_center=src, center=src + 10e3)
    x = tone(65536 * 2, 12.5e3, 2.048e6)  # absolute src + 12.5 kHz
    assert int(np.argmax(sa.execute(x[:65536]))) == 400 + 10
    sa.retune(src - 5e3)
    assert sa.center == src - 5e3
    assert int(np.argmax(sa.execute(x[65536:]))) == 400 + 70
    # A NaN centre leaves the oscillator still: the display is the input band.
    sa.retune(math.nan)
    assert int(np.argmax(sa.execute(x))) == 400 + 50


def test_navg_needs_more_samples():
    block = np.zeros(4096, np.complex64)  # 512 decimated samples
    one = Specan(**BASE)
    assert one.execute(block) is not None
    four = make(navg=4)
    assert [four.execute(block) is None for _ in range(4)] == [True, True, True, False]


def test_retune_drops_pending_samples():
    x = np.zeros(3000 + 1200 + 2896, np.complex64)
    plain = Specan(**BASE)
    assert plain.execute(x[:3000]) is None
    assert plain.execute(x[3000:4200]) is not None
    sa = Specan(**BASE)
    assert sa.execute(x[:3000]) is None
    sa.retune(1e3)
    assert sa.execute(x[3000:4200]) is None  # 150 new samples only
    assert sa.execute(x[4200:]) is not None  # 512 since the retune


def test_only_newest_group_is_shown():
    a = Specan(**BASE)
    quiet = np.zeros(4096 * 3, np.complex64)
    loud = tone(4096, 2500.0, 2.048e6, 1.0, start=4096 * 3)
    frame = a.execute(np.concatenate([quiet, loud]))
    assert frame[410] > -1.0  # the tone's group, not an earlier silent one


def test_reset_repeats_output_and_keeps_centre():
    sa = make(center=2e3)
    x = tone(70000, 7e3, 2.048e6) + tone(70000, -31e3, 2.048e6, 0.01)
    first = sa.execute(x)
    sa.retune(1e3)
    sa.reset()
    assert sa.center == 1e3
    sa.retune(2e3)
    sa.reset()
    np.testing.assert_array_equal(sa.execute(x), first)


def test_block_split_does_not_change_frames():
    # Groups stay aligned however the stream is split, so the last frame of a
    # split run shows the same newest group as one call over the whole stream.
    x = tone(65536, 3.1e3, 2.048e6) + tone(65536, 77e3, 2.048e6, 0.001)
    whole = make(rbw=600.0).execute(x)
    b = make(rbw=600.0)
    frames = [b.execute(x[i : i + 1000]) for i in range(0, len(x), 1000)]
    frames = [f for f in frames if f is not None]
    assert len(frames) == 16
    np.testing.assert_array_equal(frames[-1], whole)


@pytest.mark.parametrize("kw", [
    dict(center=40e3),  # one CIC of 8
    dict(span=25e3, rbw=100.0, center=-3e3, navg=3),  # one CIC of 64
    dict(span=200e3, rbw=500.0, full_scale=2.0, src_center=1e3),  # normalised input
])
def test_one_large_block_leaves_the_state_of_many_small_ones(kw):
    # A large block writes out only the decimated samples it can show; what
    # it leaves behind (filters, oscillator, pending tail) is what any split
    # of the same stream leaves. Loud stretches take the careful saturating path.
    rng = np.random.default_rng(3)
    n = 300_001
    x = (0.4 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    x[100_000:110_000] *= 4.0
    whole, split = make(**kw), make(**kw)
    last_whole = whole.execute(x)
    frames = [split.execute(x[i : i + 7001]) for i in range(0, n, 7001)]
    assert whole.get_state() == split.get_state()
    np.testing.assert_array_equal([f for f in frames if f is not None][-1], last_whole)


# ---------------------------------------------------------------- out=

def test_out_buffer_forms():
    sa, plain = Specan(**BASE), Specan(**BASE)
    x = tone(4096, 1e3, 2.048e6)
    buf = np.full(4096, 5.0, np.float32)
    assert sa.execute(x[:100], out=buf) is None
    assert sa.execute(x[:100], out=np.zeros(801, np.float32)) is None
    plain.execute(x[:100])
    plain.execute(x[:100])
    r = sa.execute(x, out=buf)
    assert r.shape == (801,) and r.base is buf
    np.testing.assert_array_equal(buf[:801], plain.execute(x))
    assert np.all(buf[801:] == 5.0)
    r[0] = 1.0
    assert buf[0] == 1.0
    with pytest.raises(ValueError, match=r"^out has 4095 elements, need >= 4096$"):
        sa.execute(x, out=np.zeros(4095, np.float32))
    with pytest.raises(ValueError, match=r"^out has 800 elements, need >= 801$"):
        sa.execute(x[:10], out=np.zeros(800, np.float32))
    msg = "out must be a writable, C-contiguous ndarray of the output dtype"
    for bad in (np.zeros(4096, np.float64), np.zeros(8192, np.float32)[::2], [0.0] * 4096):
        with pytest.raises(TypeError, match=msg):
            sa.execute(x, out=bad)
    ro = np.zeros(4096, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError, match=msg):
        sa.execute(x, out=ro)


def test_input_conversion():
    sa = Specan(**BASE)
    with pytest.raises(TypeError):
        sa.execute(np.zeros(4096, np.complex128))
    assert sa.execute(np.zeros((2, 2048), np.complex64)) is not None  # taken flat
    assert Specan(**BASE).execute([0j] * 4096) is not None


# ---------------------------------------------------------------- state

def test_blob_resume_gives_identical_frames():
    x = tone(40000, 9e3, 2.048e6) + tone(40000, -50e3, 2.048e6, 0.003)
    for kw in (dict(BASE, rbw=600.0), dict(fs=1.024e6, span=200e3, rbw=2e3), dict(fs=2.56e6, span=200e3, rbw=1e3)):
        a, b = Specan(**kw), Specan(**kw)
        a.execute(x[:12345])
        b.set_state(a.get_state())
        assert b.get_state() == a.get_state()
        fa, fb = a.execute(x[12345:]), b.execute(x[12345:])
        assert fa is not None
        np.testing.assert_array_equal(fa, fb)


def test_blob_refusals_leave_state_unchanged():
    a = Specan(**BASE)
    a.execute(tone(3000, 1e3, 2.048e6))
    blob = a.get_state()
    b = Specan(**BASE)
    before = b.get_state()
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        b.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        b.set_state(blob[:-1])
    ddc_len = 209
    psd_len = 8232
    pending_at = 16 + ddc_len + psd_len
    corrupt = {
        "magic": b"XPAN" + blob[4:],
        "pending above group": blob[:pending_at] + (513).to_bytes(8, "little") + blob[pending_at + 8 :],
        "ddc magic": blob[:16] + b"XDC_" + blob[20:],
        "psd magic": blob[: 16 + ddc_len] + b"XSD " + blob[16 + ddc_len + 4 :],
    }
    for name, bad in corrupt.items():
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            b.set_state(bad)
        assert b.get_state() == before, name
    # Same layout, other decimation ratio: the nested down-converter refuses.
    other = Specan(fs=4.096e6, span=200e3, rbw=500.0)
    assert other.state_bytes() == len(blob)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        other.set_state(blob)


def test_lifecycle():
    with Specan(**BASE) as sa:
        assert sa.n == 512
    for call in (lambda: sa.execute(np.zeros(4, np.complex64)), sa.reset, lambda: sa.retune(0.0),
                 sa.get_state, lambda: sa.rbw, sa.execute_max_out):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert sa.destroy() is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        Specan.__new__(Specan).execute([0j])


def test_repeated_create_destroy():
    for _ in range(50):
        sa = Specan(fs=1.024e6, span=200e3, rbw=2e3, navg=2)
        sa.execute(np.zeros(5000, np.complex64))
        sa.destroy()


def test_execute_runs_without_the_interpreter_lock():
    # While execute runs in another thread this one gets the lock and finds
    # the object busy; with the lock held throughout it could never look.
    import threading

    sa = Specan(**BASE)
    x = np.zeros(8_000_000, np.complex64)
    t = threading.Thread(target=sa.execute, args=(x,))
    seen = set()
    t.start()
    while t.is_alive():
        try:
            sa.n
        except RuntimeError as e:
            seen.add(str(e).split(":")[0])
    t.join()
    assert seen == {"busy"}
    assert sa.n == 512


# RBWs whose segment is two samples (n = max(2, ...)): every two-point window
# has one bin of ENBW, so the Kaiser trim cannot widen it. The window must not
# collapse (beta 60 underflowed it to -200 dB everywhere).
@pytest.mark.parametrize("rbw", [200e3, 128e3, 150e3, 1e6, 1e9])
def test_two_point_segments_read_a_full_scale_tone(rbw):
    sa = Specan(fs=2.048e6, span=200e3, rbw=rbw)
    assert (sa.n, sa.nfft, sa.beta) == (2, 4, 0.0)
    assert sa.rbw == sa.fs_out / sa.n  # what a rectangular two-point window realises
    frame = sa.execute(np.ones(65536, np.complex64))
    mid = (sa.display_size - 1) // 2
    assert int(np.argmax(frame)) == mid
    assert frame[mid] == pytest.approx(0.0, abs=0.05)
    assert np.all(frame > -10.0)


@pytest.mark.parametrize("rbw", [127e3, 256e3 / 2.01, 256e3 / 3.99, 63e3, 40e3])
def test_short_segments_keep_the_requested_rbw(rbw):
    sa = Specan(fs=2.048e6, span=200e3, rbw=rbw)
    assert sa.n in (4, 8)
    assert 0.0 < sa.beta < 60.0
    assert sa.rbw == pytest.approx(rbw, rel=1e-5)
    frame = sa.execute(np.ones(65536, np.complex64))
    assert frame[(sa.display_size - 1) // 2] == pytest.approx(0.0, abs=0.05)
