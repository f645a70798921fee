"""Specan's bench chain (bench=True) against a numpy/scipy pipeline of the same quality.

The peer mixes with a precomputed oscillator block, decimates through the same
Kaiser lowpass stages (scipy.signal.firwin, 100 dB, stages by 4 and a last one
by up to 8 that stops everything folding into the display) with
scipy.signal.upfirdn, and takes scipy.signal.welch of the newest complete group
(n-point Kaiser segments, 2n-point transforms), centred, cropped and in dB.
Both displays must agree within 0.5 dB wherever they are within 60 dB of the
peak before anything is timed.
"""
import math

import numpy as np
import scipy.signal

from common import best_pair, complex_noise, report
from vexmor.analyzer import Specan

FS, BLOCK = 2.048e6, 1 << 17
CENTER = 40e3
GEOMETRIES = [(200e3, 500.0), (25e3, 100.0), (800e3, 2000.0)]  # (span, rbw)


def kaiser_lowpass(pass_, stop, atten=100.0):
    """Kaiser's length estimate and shape for these edges (cycles per sample)."""
    taps = int((atten - 8.0) / (14.357078426905355 * (stop - pass_)) + 1.0) | 1
    beta = 0.1102 * (atten - 8.7)
    h = scipy.signal.firwin(taps, (pass_ + stop), window=("kaiser", beta), fs=2.0)
    return (h / h.sum()).astype(np.float32)


def stages(k, half):
    """(factor, taps) of each stage for a decimation by 2^k and a display of +-half."""
    out, ahead, edge = [], max(k - 3, 0), half / 2.0**k
    while ahead > 0:
        d = 4 if ahead >= 2 else 2
        out.append((d, kaiser_lowpass(edge, 1.0 / d - edge)))
        edge *= d
        ahead -= 2 if d == 4 else 1
    last = min(k, 3)
    if last:
        d = 1 << last
        out.append((d, kaiser_lowpass(edge, (1.0 - half) / d)))
    return out


class Peer:
    def __init__(self, sa):
        k = round(math.log2(FS / sa.fs_out))
        m = (sa.display_size - 1) // 2
        self.stages = stages(k, m / sa.nfft)
        self.history = [np.zeros(len(h) - 1 + (-(len(h) - 1)) % d, np.complex64)
                        for d, h in self.stages]
        self.n, self.nfft = sa.n, sa.nfft
        self.crop = slice(self.nfft // 2 - m, self.nfft // 2 + m + 1)
        self.window = np.kaiser(self.n, sa.beta)
        self.lo = np.exp(-2j * np.pi * CENTER / FS * np.arange(BLOCK)).astype(np.complex64)
        self.pending = np.zeros(0, np.complex64)

    def __call__(self, x):
        y = x * self.lo  # CENTER * BLOCK / FS is whole: the block repeats its phase
        for i, (d, h) in enumerate(self.stages):
            ext = np.concatenate((self.history[i], y))
            self.history[i] = ext[len(ext) - len(self.history[i]):]
            first = len(self.history[i]) // d
            y = scipy.signal.upfirdn(h, ext, 1, d)[first:first + len(y) // d]
        self.pending = np.concatenate((self.pending, y))
        if len(self.pending) < self.n:
            return None
        whole = len(self.pending) // self.n * self.n
        newest, self.pending = self.pending[whole - self.n:whole], self.pending[whole:]
        _, p = scipy.signal.welch(newest, window=self.window, nperseg=self.n, noverlap=0,
                                  nfft=self.nfft, detrend=False, return_onesided=False,
                                  scaling="spectrum")
        return (10 * np.log10(np.fft.fftshift(p)[self.crop] + 1e-20)).astype(np.float32)


def main():
    t = np.arange(BLOCK)
    x = (0.5 * np.exp(2j * np.pi * (CENTER + 12.5e3) / FS * t)).astype(np.complex64)
    x += 1e-3 * complex_noise(BLOCK)
    for span, rbw in GEOMETRIES:
        sa = Specan(fs=FS, span=span, rbw=rbw, center=CENTER, bench=True)
        peer = Peer(sa)
        for _ in range(3):
            ours, theirs = sa.execute(x), peer(x)
        near = ours >= ours.max() - 60.0
        worst = float(np.max(np.abs(ours[near] - theirs[near])))
        assert worst < 0.5, f"displays differ by {worst:.2f} dB near the peak"
        out = np.empty(BLOCK, np.float32)
        t_ours, t_peer = best_pair(lambda: sa.execute(x, out=out), lambda: peer(x))
        report(f"Specan(bench=True).execute, 2.048 Msps, span {span / 1e3:g} kHz, RBW {rbw:g} Hz "
               f"(displays agree to {worst:.2f} dB)", BLOCK, "sample", t_ours,
               {"numpy/scipy mix+upfirdn(Kaiser)+welch": t_peer})


if __name__ == "__main__":
    main()
