"""Synthesiser throughput: QPSK at 8 samples per symbol, RRC shaping and noise,
against the numpy equivalent (random QPSK symbols, zero-stuffing, np.convolve,
Gaussian noise)."""
import numpy as np

from common import best_time, report
from vexmor.kymo import _SynthEngine, rrc_taps

N = 1 << 20
SPS = 8
SPAN = 4
SNR_DB = 10.0


def numpy_qpsk(rng, g, sigma):
    nsym = N // SPS + 1
    bits = rng.integers(0, 2, (2, nsym))
    sym = ((1 - 2 * bits[0]) + 1j * (1 - 2 * bits[1])).astype(np.complex64) * np.float32(0.70710677)
    u = np.zeros(nsym * SPS, np.complex64)
    u[::SPS] = sym
    x = np.convolve(u, g)[:N]
    noise = (rng.standard_normal(N, np.float32) + 1j * rng.standard_normal(N, np.float32)) * sigma
    return (x + noise).astype(np.complex64)


def main():
    taps = rrc_taps(0.35, SPS, SPAN)
    g = taps * np.float32(np.sqrt(SPS))
    synth = _SynthEngine(type="qpsk", sps=SPS, snr=SNR_DB, seed=1)
    synth.set_rrc(taps)
    # Es/N0 reference: full-band SNR = snr - 10*log10(sps).
    sigma = np.float32(np.sqrt(10 ** (-(SNR_DB - 10 * np.log10(SPS)) / 10) * 0.5))

    ours = synth.steps(N)
    rng = np.random.default_rng(1)
    ref = numpy_qpsk(rng, g, sigma)
    for y in (ours, ref):
        assert abs(np.mean(np.abs(y) ** 2) - (1 + 2 * sigma ** 2)) < 0.02

    t_ours = best_time(lambda: synth.steps(N), repeat=5)
    t_np = best_time(lambda: numpy_qpsk(rng, g, sigma), repeat=5)
    report("synth QPSK sps 8, RRC 65 taps, noise, steps(1<<20)", N, "Sa", t_ours,
           {"numpy (symbols, zero-stuff, convolve, noise)": t_np})

    clean = _SynthEngine(type="qpsk", sps=SPS, seed=1)
    clean.set_rrc(taps)
    t_clean = best_time(lambda: clean.steps(N), repeat=5)
    report("synth QPSK sps 8, RRC 65 taps, no noise", N, "Sa", t_clean,
           {"numpy (symbols, zero-stuff, convolve, noise)": t_np})


if __name__ == "__main__":
    main()
