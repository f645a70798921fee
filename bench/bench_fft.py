"""FFT engine against FFTW's float plans (FFTW_MEASURE) and numpy's FFT.

The engine is an internal core with no Python type, so a small C++ program
(`vexmor_fft_bench`, built by `make bench`) times it and FFTW on the same
data, forward and inverse, interleaved; numpy is timed here on the same sizes.
Ratios above 1 mean ours is faster.
"""
import pathlib
import subprocess

import numpy as np

from common import best_time, complex_noise

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "dev" / "vexmor_fft_bench"
POWERS_OF_TWO = [64 << k for k in range(11)]                 # 64 .. 65536
SMOOTH = [48, 80, 240, 720, 1200, 3840, 6000, 15360, 48000]  # 16 * 2^a 3^b 5^c
OTHER = [1000, 4097, 10007, 100000]


def table(title, sizes):
    out = subprocess.run([str(PROGRAM)] + [str(n) for n in sizes], check=True,
                         capture_output=True, text=True).stdout
    print(title)
    print(f"  {'n':>7s} {'fwd ns':>10s} {'FFTW':>10s} {'ratio':>6s}   {'inv ns':>10s} "
          f"{'FFTW':>10s} {'ratio':>6s}   {'numpy ratio':>11s}  {'max diff':>8s}")
    for line in out.splitlines():
        n, f_ours, f_fftw, f_diff, i_ours, i_fftw, i_diff = line.split()
        x = complex_noise(int(n))
        numpy_ns = best_time(lambda: np.fft.fft(x), repeat=3, min_time=0.01) * 1e9
        diff = max(float(f_diff), float(i_diff))
        print(f"  {int(n):7d} {float(f_ours):10.0f} {float(f_fftw):10.0f} "
              f"{float(f_fftw) / float(f_ours):6.2f}   {float(i_ours):10.0f} "
              f"{float(i_fftw):10.0f} {float(i_fftw) / float(i_ours):6.2f}   "
              f"{numpy_ns / float(f_ours):11.1f}  {diff:8.1e}")


def main():
    if not PROGRAM.exists():
        print(f"skipped: {PROGRAM} not built (`make bench` builds it when FFTW is installed)")
        return
    table("powers of two", POWERS_OF_TWO)
    table("16 * 2^a 3^b 5^c", SMOOTH)
    table("other sizes", OTHER)


if __name__ == "__main__":
    main()
