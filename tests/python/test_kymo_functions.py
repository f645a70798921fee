"""kymo module functions: mapping, pulses, taps, spreading, SNR conversions."""
import numpy as np
import pytest

from vexmor.kymo import (
    bpsk_map,
    crc16,
    dsss_spread,
    kymo_awgn_amplitude,
    kymo_ebno_to_snr_db,
    mls_poly,
    qpsk_map,
    rc_h,
    rrc_h,
    rrc_taps,
)

A = np.float32(0.70710677)


def test_mapping():
    b = bpsk_map(np.array([0, 1, 0, 1, 2, 3], np.uint8))
    assert b.dtype == np.complex64
    assert b.tolist() == [1, -1, 1, -1, 1, -1]
    q = qpsk_map([0, 1, 2, 3, 4, 255])
    assert q.real.tolist() == [A, -A, A, -A, A, -A]
    assert q.imag.tolist() == [A, A, -A, -A, A, -A]
    assert bpsk_map(np.zeros((2, 3), np.uint8)).shape == (6,)
    with pytest.raises(TypeError):
        bpsk_map(np.array([1.0]))


def rrc_model(t, beta):
    t = np.asarray(t, float)
    out = np.empty_like(t)
    for i, x in enumerate(t):
        if abs(x) < 1e-9:
            out[i] = 1 + beta * (4 / np.pi - 1)
        elif beta > 0 and abs(abs(x) - 1 / (4 * beta)) < 1e-9:
            a = np.pi / (4 * beta)
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
        else:
            out[i] = (np.sin(np.pi * x * (1 - beta)) + 4 * beta * x * np.cos(np.pi * x * (1 + beta))) / (
                np.pi * x * (1 - (4 * beta * x) ** 2))
    return out


def test_pulses_against_formulas():
    t = np.concatenate([np.linspace(-4, 4, 81), [0.25 / 0.35, -1 / 1.4, 1e-12]])
    for beta in (0.0, 0.35, 1.0):
        np.testing.assert_allclose(rrc_h(t, beta), rrc_model(t, beta), rtol=1e-12, atol=1e-15)
    for beta in (0.0, 0.5):
        x = np.array([0.3, 1.7, -2.2, 0.0])
        want = np.sinc(x) * np.cos(np.pi * beta * x) / (1 - (2 * beta * x) ** 2)
        np.testing.assert_allclose(rc_h(x, beta), want, rtol=1e-12)
    assert rrc_h([0.0], 0.0).tolist() == [1.0]
    assert rc_h([0.5], 1.0).tolist() == [0.5]
    for fn, beta in ((rrc_h, 1.5), (rc_h, -0.1), (rrc_h, float("nan")), (rc_h, 1.01)):
        assert not fn(t, beta).any()


def test_rrc_taps():
    h = rrc_taps(0.35, 4, 6)
    assert h.dtype == np.float32 and len(h) == 49 and np.argmax(h) == 24
    assert float((h.astype(float) ** 2).sum()) == pytest.approx(1.0, abs=1e-6)
    np.testing.assert_array_equal(h, h[::-1])
    ref = rrc_model((np.arange(49) - 24) / 4, 0.35)
    np.testing.assert_allclose(h, ref / np.sqrt((ref ** 2).sum()), rtol=1e-6, atol=1e-7)
    # Roll-off beyond 1 is not limited here (unlike rrc_h).
    assert rrc_taps(1.5, 2, 2).any()
    assert rrc_taps(0.35, 0, 5).tolist() == [0.0]
    assert rrc_taps(0.35, -1, -2).tolist() == [0.0] * 5
    with pytest.raises(ValueError):
        rrc_taps(0.35, -1, 2)
    with pytest.raises((ValueError, MemoryError)):
        rrc_taps(0.35, -2**31, -2**31)


def test_dsss_spread():
    code = np.array([0, 1, 1], np.uint8)
    assert dsss_spread([1 + 0j, -1 + 0j], code, 3).tolist() == [1, -1, -1, -1, 1, 1]
    assert dsss_spread([1 + 2j], [0, 3, 0, 1], 2).tolist() == [1 + 2j, -1 - 2j]
    assert dsss_spread([1 + 0j, -1 + 0j], code, 4).tolist() == [0] * 8
    assert dsss_spread([1j], code, 0).shape == (0,)
    assert dsss_spread([], code, -3).shape == (0,)
    with pytest.raises(ValueError):
        dsss_spread([1j], code, -1)
    y = dsss_spread(np.zeros(1, np.complex64), [1], 1)
    assert np.signbit(y.real[0]) and np.signbit(y.imag[0])


def test_snr_conversions_and_table():
    assert kymo_awgn_amplitude(10, 1) == pytest.approx(0.223607, abs=1e-6)
    assert kymo_awgn_amplitude(snr_db=0, signal_power=1) == pytest.approx(0.707107, abs=1e-6)
    assert kymo_ebno_to_snr_db(10, 2, 8) == pytest.approx(3.9794, abs=1e-4)
    assert kymo_ebno_to_snr_db(ebno_db=10, bits_per_symbol=1, samples_per_symbol=8) == pytest.approx(
        0.9691, abs=1e-4)
    assert [mls_poly(n) for n in (0, 1, 7, 64, 65)] == [0, 0, 0x41, 0x800000000000000D, 0]
    with pytest.raises(TypeError):
        mls_poly()


def crc_model(bits):
    reg = 0xFFFF
    for b in bits:
        f = (b & 1) ^ (reg >> 15)
        reg = (reg << 1) & 0xFFFF
        if f:
            reg ^= 0x1021
    return reg


def test_crc16():
    assert crc16([]) == 0xFFFF
    assert crc16(np.unpackbits(np.frombuffer(b"123456789", np.uint8))) == 0x29B1
    bits = np.random.default_rng(4).integers(0, 256, 333).astype(np.uint8)
    assert crc16(bits=bits) == crc_model(bits)
