"""Command line: ``python -m vexmor demo``."""
import argparse
import sys

import numpy as np


def _tone_level_db(x, freq, fs):
    """Level in dBFS of the complex tone at ``freq`` (single-bin DFT, steady part)."""
    n = np.arange(len(x))
    amp = np.abs(np.vdot(np.exp(2j * np.pi * freq / fs * n), x)) / len(x)
    return 20 * np.log10(amp + 1e-20)


def demo(_args):
    from vexmor.filter import FIR, design_lowpass

    fs = 1.0e6
    tones = (50e3, 400e3)  # one inside the passband, one in the stopband
    n = np.arange(1 << 16)
    x = sum(0.5 * np.exp(2j * np.pi * f / fs * n) for f in tones).astype(np.complex64)

    taps = design_lowpass(fpass=0.4, fstop=0.6, atten_db=60.0)
    y = FIR(taps).execute(x)
    settled = slice(len(taps), None)

    print(f"lowpass: {len(taps)} float32 taps, passband to {0.4 * fs / 2 / 1e3:.0f} kHz, "
          f"stopband from {0.6 * fs / 2 / 1e3:.0f} kHz")
    print(f"{'tone':>10}  {'before':>10}  {'after':>10}")
    for f in tones:
        before = _tone_level_db(x[settled], f, fs)
        after = _tone_level_db(y[settled], f, fs)
        print(f"{f / 1e3:7.0f} kHz  {before:7.1f} dB  {after:7.1f} dB")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vexmor", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="filter a two-tone signal and report the tone levels")
    args = parser.parse_args(argv)
    return {"demo": demo}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
