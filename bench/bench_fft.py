"""FFT engine against numpy's FFT on complex64 and FFTW's float plans.

The engine is an internal core with no Python type, so a small C++ program
(`vexmor_fft_bench`, built by `make bench`) times it and FFTW on the same
data; numpy is timed here on the same sizes.
"""
import pathlib
import subprocess

import numpy as np

from common import best_time, complex_noise, report

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "build" / "dev" / "vexmor_fft_bench"
SIZES = [256, 512, 1024, 2048, 4096, 8192, 16384]


def main():
    if not PROGRAM.exists():
        print(f"skipped: {PROGRAM} not built (`make bench` builds it when FFTW is installed)")
        return
    lines = subprocess.run([str(PROGRAM)] + [str(n) for n in SIZES], check=True,
                           capture_output=True, text=True).stdout.split()
    rows = [lines[i:i + 4] for i in range(0, len(lines), 4)]
    for n_text, ours_ns, fftw_ns, rel_diff in rows:
        n = int(n_text)
        x = complex_noise(n)
        assert np.fft.fft(x).dtype == np.complex64
        numpy_s = best_time(lambda: np.fft.fft(x))
        print(f"(largest difference to FFTW: {float(rel_diff):.1e} of the peak bin)")
        report(f"fft n={n:5d}", n, "pt", float(ours_ns) * 1e-9,
               {"numpy.fft.fft complex64": numpy_s, "FFTW float plan": float(fftw_ns) * 1e-9})


if __name__ == "__main__":
    main()
