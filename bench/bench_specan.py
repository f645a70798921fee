"""Specan.execute against a numpy/scipy pipeline that computes the same display.

The peer does the work the analyzer does and no more: it mixes with a
precomputed oscillator block, decimates with scipy.signal.upfirdn using the
fourth-order CIC's own impulse response (binomial taps of length 4R - 3, outputs
taken where the CIC emits them), keeps the decimated samples pending and, once
n * navg are pending, takes scipy.signal.welch of the newest complete group
(n-point segments, 2n-point transforms, two-sided power spectrum), centres it,
crops the display bins, divides each by the decimator's power response at its
frequency (the analyzer flattens its passband) and converts to dB. Decimating by 2 (R = 2), the peer
uses the analyzer's halfband taps instead. With no decimation (R = 1) the
analyzer's rate-1 resampler is a 19-tap half-sample interpolator; the peer
filters with the same taps in the same upfirdn call.

Both displays must agree within 0.5 dB wherever they are within 60 dB of the
peak before anything is timed.
"""
import numpy as np
import scipy.signal

from common import best_pair, complex_noise, report
from vexmor.analyzer import Specan

FS, BLOCK = 2.048e6, 65536
CENTER = 40e3
GEOMETRIES = [  # (span, rbw)
    (200e3, 500.0),   # CIC, R = 8
    (25e3, 100.0),    # CIC, R = 64
    (800e3, 2000.0),  # one halfband
    (1.6e6, 1000.0),  # no decimation: the rate-1 resampler
]
HALFBAND_DESIGN = [0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
                   -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
                   0.10411340743303299, -0.19753780961036682, 0.6316009163856506]


def resampler_taps():
    """Phase 0 of the resampler's bank (Kaiser-windowed sinc, 4096 phases x 19
    taps, beta 5.65326), after the one-sample delay of its output."""
    phases, taps = 4096, 19
    i = phases * np.arange(taps)
    centre = phases * taps / 2
    t = i / centre - 1.0
    window = np.i0(5.65326 * np.sqrt(np.maximum(1.0 - t * t, 0.0))) / np.i0(5.65326)
    return np.concatenate(([0.0], window * np.sinc((i - centre) / phases))).astype(np.float32)


def halfband_taps():
    """The analyzer's 35-tap halfband as one FIR over its input, ending at the
    odd input each output follows (hence the two leading zeros)."""
    h = np.zeros(37)
    h[19] = 0.5
    for i, d in enumerate(HALFBAND_DESIGN):
        h[2 + 2 * i] = h[36 - 2 * i] = 0.5 * d
    return h.astype(np.float32)


def cic_taps(R):
    """Impulse response of a 4th-order CIC decimating by R, unity DC gain."""
    h = np.ones(1)
    for _ in range(4):
        h = np.convolve(h, np.ones(R))
    return (h / float(R) ** 4).astype(np.float32)


class PeerAnalyzer:
    def __init__(self, sa, block):
        self.R = int(round(FS / sa.fs_out))
        self.n, self.nfft, self.navg = sa.n, sa.nfft, sa.navg
        m = (sa.display_size - 1) // 2
        self.crop = slice(self.nfft // 2 - m, self.nfft // 2 + m + 1)
        self.window = np.kaiser(self.n, sa.beta)
        self.lo_step = np.exp(-2j * np.pi * CENTER / FS * np.arange(block)).astype(np.complex64)
        self.lo_phase = np.complex64(1.0)
        self.lo_block = np.exp(-2j * np.pi * CENTER / FS * block)
        if self.R == 1:
            self.taps = resampler_taps()
        elif self.R == 2:
            self.taps = halfband_taps()
        else:
            self.taps = cic_taps(self.R)
        # History at least as long as the taps, of a length that puts the
        # output instants (input index j R + R - 1) on upfirdn's output grid.
        self.hist_len = len(self.taps) + (-(len(self.taps) + self.R - 1)) % self.R
        self.history = np.zeros(self.hist_len, np.complex64)
        self.pending = np.zeros(0, np.complex64)
        # the analyzer divides each display bin by the decimator's power response there
        offsets = (np.arange(sa.display_size) - m) * sa.fs_out / self.nfft
        _, h = scipy.signal.freqz(self.taps.astype(np.float64), worN=offsets, fs=FS)
        self.flat = 1.0 / (np.abs(h) ** 2 / np.sum(self.taps, dtype=np.float64) ** 2)

    def __call__(self, x):
        mixed = x * (self.lo_step * self.lo_phase)
        self.lo_phase = np.complex64(self.lo_phase * self.lo_block)
        ext = np.concatenate((self.history, mixed))
        self.history = ext[-self.hist_len:]
        first = (self.hist_len + self.R - 1) // self.R
        dec = scipy.signal.upfirdn(self.taps, ext, 1, self.R)[first:first + len(x) // self.R]
        self.pending = np.concatenate((self.pending, dec))
        group = self.n * self.navg
        if len(self.pending) < group:
            return None
        whole = len(self.pending) // group * group
        newest = self.pending[whole - group:whole]
        self.pending = self.pending[whole:]
        _, p = scipy.signal.welch(newest, window=self.window, nperseg=self.n, noverlap=0,
                                  nfft=self.nfft, detrend=False, return_onesided=False,
                                  scaling="spectrum")
        p = np.fft.fftshift(p)[self.crop] * self.flat
        return (10 * np.log10(p + 1e-20)).astype(np.float32)


def check_same_display(ours, theirs):
    near_peak = ours >= ours.max() - 60.0
    worst = float(np.max(np.abs(ours[near_peak] - theirs[near_peak])))
    assert worst < 0.5, f"displays differ by {worst:.2f} dB near the peak"
    return worst


def run_geometry(span, rbw, x):
    label = f"span {span / 1e3:g} kHz, RBW {rbw:g} Hz"
    sa = Specan(fs=FS, span=span, rbw=rbw, center=CENTER)
    peer = PeerAnalyzer(sa, BLOCK)
    for _ in range(3):  # the same frames from the same stream
        worst = check_same_display(sa.execute(x), peer(x))
    out = np.empty(BLOCK, np.float32)
    t_ours, t_peer = best_pair(lambda: sa.execute(x, out=out), lambda: peer(x))
    report(f"Specan.execute, 2.048 Msps, {label}, {BLOCK}-sample blocks "
           f"(displays agree to {worst:.2f} dB)", BLOCK, "sample", t_ours,
           {"numpy/scipy mix+upfirdn(CIC)+welch": t_peer})


def main():
    t = np.arange(BLOCK)
    x = (0.5 * np.exp(2j * np.pi * (CENTER + 12.5e3) / FS * t)).astype(np.complex64)
    x += 1e-3 * complex_noise(BLOCK)
    for span, rbw in GEOMETRIES:
        run_geometry(span, rbw, x)


if __name__ == "__main__":
    main()
