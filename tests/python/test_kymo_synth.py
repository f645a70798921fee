"""kymo._SynthEngine: waveforms, shaping, noise, SNR rules, DSSS, state and errors."""
import doctest
import struct

import numpy as np
import pytest

from vexmor.kymo import PN, _SynthEngine, rrc_taps

S = _SynthEngine
A = np.float32(0.70710677)
M64 = (1 << 64) - 1


# ---------------------------------------------------------------- noise model

def splitmix(seed, n):
    z = (seed + n * 0x9E3779B97F4A7C15) & M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M64


def noise_model(seed, sigma, count):
    s = [splitmix(seed, k + 1) for k in range(4)]

    def draw():
        r = (rotl((s[0] + s[3]) & M64, 23) + s[0]) & M64
        t = (s[1] << 17) & M64
        s[2] ^= s[0]; s[3] ^= s[1]; s[1] ^= s[2]; s[0] ^= s[3]; s[2] ^= t
        s[3] = rotl(s[3], 45)
        return r

    step = np.float32(2 * np.pi / 65536)
    out = np.empty(count, np.complex128)
    for i in range(count):
        u = np.float32((draw() >> 40) + 1) * np.float32(2.0 ** -24)
        k = draw() >> 48
        r = np.sqrt(np.float32(-2) * np.log(u)) * np.float32(sigma)
        out[i] = complex(r * np.sin(np.float32((k + 16384) % 65536) * step),
                         r * np.sin(np.float32(k) * step))
    return out


@pytest.mark.parametrize("seed", [0, 1, 0xFFFFFFFF])
def test_noise_matches_generator_model(seed):
    got = S(type="noise", seed=seed).steps(3000)
    np.testing.assert_allclose(got, noise_model(seed, 0.70710677, 3000), rtol=2e-6, atol=2e-7)


def test_noise_seed_zero_state_and_bound():
    blob = S(type="noise", seed=0).get_state()
    assert blob[83:87] == b"AWGN"
    assert struct.unpack_from("<Q", blob, 83 + 16)[0] == 0xE220A8397B1DCDAF
    x = S(type="noise", seed=7).steps(200000)
    assert np.abs(x).max() < 5.78 * 0.70710677
    assert np.mean(np.abs(x) ** 2) == pytest.approx(1.0, rel=0.02)


# ---------------------------------------------------------------- SNR rules

def noise_sigma_of(kwargs, n=200000):
    noisy = S(**kwargs).steps(n)
    clean = S(**dict(kwargs, snr=100.0)).steps(n)
    d = noisy - clean
    return np.sqrt(np.mean(d.real.astype(float) ** 2)), np.sqrt(np.mean(d.imag.astype(float) ** 2))


@pytest.mark.parametrize(
    "kwargs,snr_fs",
    [
        (dict(type="tone", snr=10.0, snr_mode="fs"), 10.0),
        (dict(type="tone", snr=10.0), 10.0),
        (dict(type="bpsk", sps=8, snr=10.0), 10 - 10 * np.log10(8)),
        (dict(type="pn", sps=8, snr=10.0), 10.0),
        (dict(type="qpsk", sps=8, snr=10.0, snr_mode="ebno"), 10 + 10 * np.log10(2) - 10 * np.log10(8)),
        (dict(type="bpsk", sps=4, snr=3.0, snr_mode="ebno"), 3 - 10 * np.log10(4)),
        (dict(type="qpsk", sps=1, snr=5.0, snr_mode="esno"), 5.0),
    ],
)
def test_snr_rules_measured(kwargs, snr_fs):
    want = np.sqrt(10 ** (-snr_fs / 10) * 0.5)
    for got in noise_sigma_of(dict(kwargs, seed=11)):
        assert got == pytest.approx(want, rel=0.015)


def test_clean_output_has_no_noise_generator():
    assert S(type="tone", snr=99.9).state_bytes() - S(type="tone", snr=100.0).state_bytes() == 304
    assert S(type="tone", snr=float("nan")).state_bytes() == 83
    assert S(type="noise", snr=500.0).state_bytes() == 83 + 304


# ---------------------------------------------------------------- waveforms

def test_documented_waveforms():
    assert S(type="tone", fs=1.0, freq=0.0, snr=100.0).steps(4).tolist() == [1] * 4
    assert S(type="tone", fs=1.0).step() == 1 + 0j
    t = S(type="tone", fs=4.0, freq=1.0).steps(8)
    np.testing.assert_allclose(t, [1, 1j, -1, -1j] * 2, atol=1e-7)
    q = S(type="qpsk", sps=4, seed=1).steps(16)
    assert q.tolist() == [complex(-A, -A)] * 12 + [complex(-A, A)] * 4
    b = S(type="bpsk", sps=8, seed=1).steps(64)
    assert b.tolist() == [-1] * 56 + [1] * 8
    assert (S(type="pn", sps=3, seed=9, freq=0.1).steps(500) ==
            S(type="bpsk", sps=3, seed=9, freq=0.1).steps(500)).all()


@pytest.mark.parametrize("lfsr", ["galois", "fibonacci"])
def test_bpsk_and_qpsk_follow_pn(lfsr):
    chips = PN(poly=0x12, seed=5, length=5, lfsr=lfsr).generate(400).astype(int)
    b = S(type="bpsk", sps=3, seed=5, pn_length=5, pn_poly=0x12, lfsr=lfsr).steps(600)
    assert b.real.tolist() == np.repeat(1 - 2 * chips[:200], 3).tolist()
    q = S(type="qpsk", sps=2, seed=5, pn_length=5, lfsr=lfsr).steps(400)
    sym = (1 - 2 * chips[0::2]) * A + 1j * (1 - 2 * chips[1::2]) * A
    assert q.tolist() == np.repeat(sym.astype(np.complex64), 2).tolist()


def test_carrier_multiplies_baseband():
    base = S(type="bpsk", sps=5, seed=3).steps(1000)
    lo = S(type="tone", fs=1e6, freq=123456.0).steps(1000)
    mixed = S(type="bpsk", sps=5, seed=3, fs=1e6, freq=123456.0).steps(1000)
    np.testing.assert_array_equal(mixed, (base * lo).astype(np.complex64))


def chirp_model(f0, f1, span, n):
    phase, out = 0.0, []
    slope = (f1 - f0) / span if span else 0.0
    for m in range(n):
        a = np.float32(phase * 2 * np.pi)
        out.append(complex(np.cos(a), np.sin(a)))
        f = f0 + slope * (min(m, span) if span else m)
        phase = phase + f
        phase -= np.floor(phase)
    return np.array(out)


def test_chirp():
    s = S(type="chirp", fs=1000.0, freq=10.0, f_end=200.0)
    np.testing.assert_allclose(s.steps(300), chirp_model(0.01, 0.01, 0, 300), atol=2e-6)
    s = S(type="chirp", fs=1000.0, freq=10.0, f_end=200.0)
    s.set_chirp_span(100)
    s.set_chirp_span(7)  # a second pin changes nothing
    np.testing.assert_allclose(s.steps(300), chirp_model(0.01, 0.2, 100, 300), atol=2e-6)
    t = S(type="tone", freq=5.0)
    t.set_chirp_span(100)
    assert t.steps(3).tolist() == S(type="tone", freq=5.0).steps(3).tolist()


def test_bits_modulations():
    s = S(type="bits", sps=2)
    s.set_bits(np.array([0, 5, 0, 0, 1], np.uint8), 0)
    assert s.steps(10).real.tolist() == [0, 0, 1, 1, 0, 0, 0, 0, 1, 1]
    s = S(type="bits", sps=1)
    s.set_bits([0, 1])
    assert s.steps(3).tolist() == [1, complex(-1, np.float32(1.2246468e-16)), 1]
    s = S(type="bits", sps=1)
    s.set_bits([0, 0, 0, 1, 1, 1, 1, 0], 2)
    from vexmor.kymo import qpsk_map
    np.testing.assert_allclose(s.steps(4), qpsk_map([0, 1, 3, 2]), atol=1e-7)
    # 8-PSK (modulation 3) is admitted: Gray-decoded angle 2*pi*t/8.
    bits = [0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1]
    s = S(type="bits", sps=1)
    s.set_bits(bits, 3)
    want = []
    for i in range(0, 15, 3):
        v = bits[i] * 4 + bits[i + 1] * 2 + bits[i + 2]
        t = v ^ (v >> 1) ^ (v >> 2)
        want.append(np.exp(2j * np.pi * t / 8))
    np.testing.assert_allclose(s.steps(5), want, atol=1e-7)


def test_symbols_and_unattached_sources():
    s = S(type="symbols", sps=3)
    s.set_symbols(np.array([1 + 1j, 0.5 - 2j], np.complex128))
    assert s.steps(9).tolist() == [1 + 1j] * 3 + [0.5 - 2j] * 3 + [1 + 1j] * 3
    for kind in ("bits", "symbols", "dsss"):
        assert not S(type=kind).steps(20).any()
    # A PN type written over a synthesiser without a register yields zeros.
    for wtype in (2, 3, 4):
        t = S(type="tone", fs=1.0)
        t.set_wtype(wtype)
        assert t.get_wtype() == wtype and not t.steps(50).any()
        sh = S(type="symbols", sps=2)
        sh.set_rrc(rrc_taps(0.35, 2, 2))
        sh.set_wtype(wtype)
        assert not sh.steps(50).any()


def test_accessors():
    s = S(type="bpsk", sps=8, seed=1)
    assert (s.get_wtype(), s.get_nsps(), s.get_sym_pos(), s.get_cur_re(), s.get_cur_im()) == (3, 8, 0, 0.0, 0.0)
    s.steps(3)
    assert s.get_sym_pos() == 3 and s.get_cur_re() == -1.0
    s.set_sym_pos(0)
    s.set_nsps(2)
    assert s.steps(4).real.tolist() == [-1, -1, -1, -1]
    assert S(sps=0).get_nsps() == 1 and S(sps=-5).get_nsps() == 1
    t = S(type="tone", fs=1.0)
    t.set_cur_re(0.25)
    t.set_cur_im(-2.0)
    assert t.step() == 0.25 - 2j and t.get_cur_im() == -2.0
    s.set_sym_pos(2**31 - 1)
    s.steps(3)  # a hold position at the top of the range wraps to a new symbol


# ---------------------------------------------------------------- shaping

def shaped_model(symbols, g, nsps, n):
    u = np.zeros(len(symbols) * nsps, complex)
    u[::nsps] = symbols
    return np.convolve(u, g.astype(float))[:n]


@pytest.mark.parametrize("sps", [1, 2, 6, 8])
def test_shaping_is_the_stated_convolution(sps):
    taps = rrc_taps(0.35, max(sps, 2), 3)
    s = S(type="bpsk", sps=sps, seed=4)
    s.set_rrc(taps)
    nsps = max(sps, 1)
    g = taps * np.float32(np.sqrt(nsps))
    chips = PN(seed=4, length=7).generate(5000 // nsps + 2)
    want = shaped_model(1.0 - 2 * chips, g, nsps, 5000)
    np.testing.assert_allclose(s.steps(5000), want, atol=2e-6)


def test_both_shaping_paths_give_the_same_sequence():
    taps = rrc_taps(0.25, 4, 5)
    fir = S(type="qpsk", sps=9, seed=2)  # not a power of two: FIR, taps scaled by 3
    fir.set_rrc(taps)
    fir.set_nsps(4)
    interp = S(type="qpsk", sps=4, seed=2)  # polyphase, taps scaled by 2
    interp.set_rrc(taps * np.float32(1.5))
    a, b = fir.steps(6000), interp.steps(6000)
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("sps", [8, 6])
def test_shaped_power_is_unity(sps):
    s = S(type="bpsk", sps=sps, seed=3)
    s.set_rrc(rrc_taps(0.35, sps, 4))
    assert np.mean(np.abs(s.steps(200000)) ** 2) == pytest.approx(1.0, abs=0.03)


def test_set_rrc_only_for_symbol_types_and_refusals():
    t = S(type="tone", freq=1000.0)
    before = t.state_bytes()
    t.set_rrc(rrc_taps(0.35, 8, 4))
    assert t.state_bytes() == before
    s = S(type="bpsk")
    with pytest.raises(ValueError, match=r"^set_rrc: empty taps or alloc failed \(rc=-1\)$"):
        s.set_rrc(np.zeros(0, np.float32))
    with pytest.raises(TypeError):
        s.set_rrc(np.ones(5))
    s.set_rrc([1.0, 0.5])  # a list converts by value


# ---------------------------------------------------------------- DSSS continuous

def test_dsss_continuous_documented():
    s = S(type="dsss", sps=1)
    s.set_dsss_cont([0, 1, 1], 1.5, data="none")
    assert s.steps(9).real.tolist() == [1, -1, -1] * 3
    s = S(type="dsss", sps=2)
    s.set_dsss_cont(np.array([0, 1, 1], np.uint8), 1.5, payload=[1])
    assert s.steps(6).real.tolist() == [-1, -1, 1, 1, 1, 1]


def dsss_model(code, cps, payload, n, window=(0, 0), prbs=None):
    q, w = window
    out, last, held = [], None, 0
    for m in range(n):
        sym = int(m / cps)  # double division, truncated
        if m == 0 or sym != last:
            last = sym
            if w and sym % w < q:
                held = 0
            elif prbs is not None:
                held = next(prbs)
            else:
                i = sym if w == 0 else (sym % w - q) + (sym // w) * (w - q)
                held = payload[i % len(payload)]
        out.append(1 - 2 * (code[m % len(code)] ^ held))
    return out


def test_dsss_continuous_against_model():
    code = [0, 1, 1, 0, 1]
    payload = [1, 0, 1, 1, 0, 0, 1]
    s = S(type="dsss", sps=1)
    s.set_dsss_cont(code, 2.7, payload=payload)
    s.set_dsss_window(2, 5)
    assert s.steps(3000).real.tolist() == dsss_model(code, 2.7, payload, 3000, (2, 5))
    chips = iter(PN(seed=3, length=9, lfsr="fibonacci").generate(3000).tolist())
    p = S(type="dsss", sps=1, seed=3, pn_length=9, lfsr="fibonacci")
    p.set_dsss_cont(code, 3.0, data="prbs")
    p.set_dsss_window(1, 4)
    assert p.steps(3000).real.tolist() == dsss_model(code, 3.0, None, 3000, (1, 4), chips)
    p.reset()
    chips = iter(PN(seed=3, length=9, lfsr="fibonacci").generate(3000).tolist())
    assert p.steps(1000).real.tolist() == dsss_model(code, 3.0, None, 1000, (1, 4), chips)


def test_dsss_window_payload_indices():
    payload = list(range(2, 40))
    s = S(type="dsss", sps=1)
    s.set_dsss_cont([0], 1.0, payload=[b & 1 for b in payload])
    s.set_dsss_window(2, 5)
    s.set_dsss_window(3, 0)
    s.set_dsss_window(2, 5)
    got = s.steps(10).real
    # symbols 0-1 pure code, symbols 2, 3, 4 use payload bits 0, 1, 2; 7, 8, 9 use 3, 4, 5
    assert got.tolist() == [1, 1] + [1 - 2 * (b & 1) for b in payload[:3]] + [1, 1] + [
        1 - 2 * (b & 1) for b in payload[3:6]]


def test_dsss_refusals():
    s = S(type="dsss")
    msg = (r"^set_dsss_cont: invalid geometry \(need a code, chips_per_symbol >= 1, a payload for "
           r"data='bits', a valid pn_length for data='prbs'\), or not a dsss synth \(rc=-1\)$")
    for args, kwargs in (
        (([0, 1], 0.5), {}),
        (([0, 1], float("nan")), {}),
        (([], 2.0), {}),
        (([0, 1], 2.0), dict(data="bits")),
    ):
        with pytest.raises(ValueError, match=msg):
            s.set_dsss_cont(*args, **kwargs)
    with pytest.raises(ValueError, match=r"^set_dsss_cont: data must be 'none', 'prbs', or 'bits'$"):
        s.set_dsss_cont([0, 1], 2.0, data="zeros")
    s.set_dsss_cont([0, 1], 2.0, data="zeros", payload=[1])
    no_pn = S(type="dsss", pn_length=70, sps=1)
    with pytest.raises(ValueError, match=msg):
        no_pn.set_dsss_cont([0, 1], 1.0, data="prbs")
    no_pn.set_dsss_cont([0, 1], 1.0, data="none")
    no_pn.set_dsss_cont([0, 1], 1.0, data="bits", payload=[1, 0])
    with pytest.raises(ValueError, match=r"^set_dsss_window: symbol counts must be >= 0$"):
        s.set_dsss_window(-1, 4)
    with pytest.raises(ValueError, match=r"^set_dsss_window: code_only_symbols must not exceed a "
                                         r"non-zero frame_symbols \(rc=-1\)$"):
        s.set_dsss_window(3, 2)
    # Setters of another type succeed without effect.
    t = S(type="tone", fs=1.0)
    t.set_dsss_cont([1], 1.0, data="none")
    t.set_dsss_window(5, 1)
    t.set_bits([])
    t.set_symbols([])
    assert t.steps(3).tolist() == [1, 1, 1]


# ---------------------------------------------------------------- block path, reset, state

def configured():
    """One synthesiser of every kind, each set up for a distinct path."""
    out = {}
    out["tone"] = S(type="tone", fs=1e3, freq=37.0, snr=20.0, seed=5)
    out["noise"] = S(type="noise", seed=5)
    out["pn"] = S(type="pn", sps=3, seed=5, freq=11.0, fs=1e3)
    b = S(type="bpsk", sps=6, seed=5, snr=12.0)
    b.set_rrc(rrc_taps(0.35, 6, 4))
    out["bpsk-fir"] = b
    q = S(type="qpsk", sps=8, seed=5, snr=12.0)
    q.set_rrc(rrc_taps(0.35, 8, 4))
    out["qpsk-interp"] = q
    out["qpsk"] = S(type="qpsk", sps=5, seed=5)
    c = S(type="chirp", fs=1e4, freq=100.0, f_end=900.0, snr=30.0, seed=2)
    c.set_chirp_span(3000)
    out["chirp"] = c
    for mod in (0, 2, 3):
        bt = S(type="bits", sps=3, freq=5.0, fs=100.0)
        bt.set_bits([1, 0, 0, 1, 1, 1, 0], mod)
        out[f"bits{mod}"] = bt
    sy = S(type="symbols", sps=4)
    sy.set_symbols(np.exp(1j * np.arange(7)))
    sy.set_rrc(rrc_taps(0.5, 4, 2))
    out["symbols"] = sy
    d = S(type="dsss", sps=2, seed=9, snr=5.0)
    d.set_dsss_cont([0, 1, 1, 0, 1, 0, 0], 2.5, data="prbs")
    d.set_dsss_window(1, 6)
    out["dsss"] = d
    return out


@pytest.mark.parametrize("kind", sorted(configured()))
def test_steps_equal_single_steps_across_chunks(kind):
    a, b, c = configured()[kind], configured()[kind], configured()[kind]
    n = 4500
    block = a.steps(n)
    single = np.array([b.step() for _ in range(n)], np.complex64)
    np.testing.assert_array_equal(block, single)
    pieces = np.concatenate([c.steps(k) for k in (1, 2047, 2, 1000, 1450)])
    np.testing.assert_array_equal(block, pieces)


@pytest.mark.parametrize("kind", sorted(configured()))
def test_reset_and_state_resume(kind):
    a, b = configured()[kind], configured()[kind]
    first = a.steps(3000)
    a.reset()
    np.testing.assert_array_equal(a.steps(3000), first)
    a.steps(777)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() and blob[:4] == b"KYMS"
    b.set_state(blob)
    np.testing.assert_array_equal(a.steps(2500), b.steps(2500))


def test_state_refusals_leave_the_synthesiser_unchanged():
    a = configured()["qpsk-interp"]
    a.steps(100)
    good = a.get_state()
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        S(type="qpsk", sps=8, seed=5).set_state(good)  # no noise, no shaping: other size
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        a.set_state(bytearray(good))
    ref = configured()["qpsk-interp"]
    ref.set_state(good)
    # A damaged component blob at the end (the PN register) is refused after the
    # scalar fields and earlier components were read: nothing may change.
    bad = bytearray(good)
    bad[len(bad) - 24] ^= 0xFF  # the PN blob's magic
    a.steps(50)
    before = a.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(bad))
    assert a.get_state() == before
    flags = bytearray(good)
    flags[78] = 1  # claims a FIR filter
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(bytes(flags))
    assert a.get_state() == before


# ---------------------------------------------------------------- arguments and messages

def test_constructor_messages():
    with pytest.raises(ValueError) as e:
        S(type="square")
    assert str(e.value) == ('type must be one of "tone", "noise", "pn", "bpsk", "qpsk", "chirp", '
                            '"bits", "symbols", "dsss", got \'square\'')
    with pytest.raises(ValueError) as e:
        S(snr_mode="snr")
    assert str(e.value) == 'snr_mode must be one of "auto", "fs", "ebno", "esno", got \'snr\''
    with pytest.raises(ValueError) as e:
        S(lfsr="GALOIS")
    assert str(e.value) == 'lfsr must be "galois" or "fibonacci", got \'GALOIS\''
    for kwargs in (dict(type="bpsk", pn_length=1), dict(type="qpsk", pn_length=65),
                   dict(type="pn", pn_length=0, pn_poly=3)):
        with pytest.raises(MemoryError, match="^kymo_synth_create returned NULL$"):
            S(**kwargs)
    S(type="dsss", pn_length=1)  # the register is optional for dsss
    S(type="tone", freq=float("nan"), f_end=float("inf")).steps(10)
    c = S(type="chirp", freq=float("inf"), f_end=float("nan"))
    c.set_chirp_span(10)
    c.steps(20)


def test_method_forms_and_messages():
    s = S(type="bits")
    assert s.steps().shape == (1,) and s.steps(0).shape == (0,)
    with pytest.raises(TypeError):
        s.steps(n=4)
    with pytest.raises(ValueError):
        s.steps(-1)
    msg = r"^set_bits: empty pattern, modulation not in 0\.\.2, or not a bits synth \(rc=-1\)$"
    for args in (([1, 0], 4), ([1, 0], -1), ([],)):
        with pytest.raises(ValueError, match=msg):
            s.set_bits(*args)
    sy = S(type="symbols")
    with pytest.raises(ValueError, match=r"^set_symbols: empty stream or not a symbols synth \(rc=-1\)$"):
        sy.set_symbols(np.zeros(0, np.complex64))
    s.destroy()
    for call in (s.step, s.reset, s.get_state, s.get_wtype, lambda: s.set_nsps(2),
                 lambda: s.set_chirp_span(3), lambda: s.set_dsss_window(0, 0)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    s.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        S.__new__(S).steps(3)
    with S(type="tone") as t:
        pass
    with pytest.raises(RuntimeError, match="^destroyed$"):
        t.step()
    assert type(S()).__name__ == "_SynthEngine" and S.__module__ == "kymogen"


@pytest.mark.parametrize("name", sorted(n for n in vars(S) if not n.startswith("__")) +
                         ["__enter__", "__exit__"])
def test_method_docstring_examples_run(name):
    doc = getattr(S, name).__doc__
    assert doc and ">>>" in doc
    test = doctest.DocTestParser().get_doctest(doc, {}, name, None, 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.summarize(verbose=False).failed == 0, "".join(report)
