"""Specan.execute against a numpy/scipy pipeline producing the same display.

2.048 Msps input, span 200 kHz, RBW 500 Hz (decimation by 8 to 256 ksps,
512-point segments, 1024-point transforms, 801 display bins), 65 536-sample
blocks. The peer mixes with a precomputed oscillator block, decimates with a
polyphase FIR (scipy.signal.resample_poly) and takes the windowed, zero-padded
periodogram of the newest segment.
"""
import numpy as np
import scipy.signal

from common import best_time, complex_noise, report
from vexmor.analyzer import Specan

FS, SPAN, RBW, BLOCK = 2.048e6, 200e3, 500.0, 65536
CENTER = 40e3


def peer_pipeline(n, nfft, disp):
    lo = np.exp(-2j * np.pi * CENTER / FS * np.arange(BLOCK)).astype(np.complex64)
    taps = scipy.signal.firwin(8 * 24 + 1, 1.0 / 8).astype(np.float32)
    window = np.ones(n, np.float32)  # beta 0: the rectangular Kaiser window
    s1sq = float(window.sum()) ** 2
    m = (disp - 1) // 2

    def run(x):
        mixed = x * lo
        dec = scipy.signal.resample_poly(mixed, 1, 8, window=taps)
        seg = dec[-n:] * window
        p = np.abs(np.fft.fft(seg, nfft)) ** 2 / s1sq
        p = np.fft.fftshift(p)[nfft // 2 - m : nfft // 2 + m + 1]
        return (10 * np.log10(p + 1e-20)).astype(np.float32)

    return run


def main():
    t = np.arange(BLOCK)
    x = (0.5 * np.exp(2j * np.pi * (CENTER + 12.5e3) / FS * t)).astype(np.complex64)
    x += 1e-3 * complex_noise(BLOCK)
    sa = Specan(fs=FS, span=SPAN, rbw=RBW, center=CENTER)
    ours = sa.execute(x)
    peer = peer_pipeline(sa.n, sa.nfft, sa.display_size)
    theirs = peer(x)
    peak = int(np.argmax(ours))
    assert peak == int(np.argmax(theirs)) == 400 + 50, (peak, int(np.argmax(theirs)))
    assert abs(float(ours[peak]) - float(theirs[peak])) < 0.5
    out = np.empty(BLOCK, np.float32)
    t_ours = best_time(lambda: sa.execute(x, out=out))
    t_peer = best_time(lambda: peer(x))
    report("Specan.execute, 2.048 Msps input, span 200 kHz, RBW 500 Hz, 65536-sample blocks",
           BLOCK, "sample", t_ours, {"numpy/scipy mix+resample_poly+FFT": t_peer})


if __name__ == "__main__":
    main()
