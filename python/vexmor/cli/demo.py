"""The end-to-end demo: synthesise, frame, capture, analyse, acquire, receive and check.

A QPSK stream of CCSDS-style transfer frames (32-bit marker, payload with a
CRC-16, Reed-Solomon (255,223) and the pseudo-randomiser) is synthesised with
root-raised-cosine shaping, a carrier offset and noise, written as a SigMF
capture and read back. The receiver then measures the spectrum, acquires the
carrier cold, demodulates with a small data-aided receiver written here in
numpy, and checks every frame without knowing what was sent.
"""
import argparse
import os
import pathlib
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, TextIO

import numpy as np
import numpy.typing as npt

from ..capture import open_capture, write_sigmf

if TYPE_CHECKING:
    from vexmor.kymo import FrameDesc

Complex = npt.NDArray[np.complexfloating[Any, Any]]
Bits = npt.NDArray[np.uint8]

FS = 1.0e6            # samples per second
SPS = 8               # samples per symbol (QPSK, so 2 bits per symbol)
ROLLOFF = 0.35
SPAN = 8              # root-raised-cosine span in symbols
FC = 433.92e6         # nominal centre frequency written into the capture
OFFSET_HZ = 23_450.0  # the carrier offset the receiver has to find
ESNO_DB = 11.0
N_FRAMES = 16
MARKER = "1ACFFC1D"
PAYLOAD_BITS = 223 * 8 - 16   # the CRC completes the Reed-Solomon information block


def transfer_frame(payload: Bits) -> "FrameDesc":
    """A built description: marker, payload, CRC, RS check symbols, randomised."""
    from vexmor import kymo

    empty = np.zeros(0, np.uint8)
    d = kymo.FrameDesc(empty, empty, empty)
    d.add_hex("asm", MARKER)
    d.add_field(payload)
    d.name_field(1, "data")
    d.add_derived("crc", 16)
    d.add_derived("check", 256)
    d.add_stage_over(kymo.STAGE_CRC16, "data", "crc")
    d.add_stage_over(kymo.STAGE_RS, "data", "check", depth=1)
    d.add_stage_over(kymo.STAGE_RANDOMISE, "data", "check")
    d.build()
    return d


def rrc_power_spectrum(nfft: int, fs: float) -> npt.NDArray[np.float32]:
    """The raised-cosine power spectrum of the transmitted pulse, DC-centred over nfft bins."""
    f = np.abs((np.arange(nfft) - nfft // 2) * fs / nfft / (fs / SPS))  # in symbol rates
    lo, hi = (1 - ROLLOFF) / 2, (1 + ROLLOFF) / 2
    roll = 0.5 * (1 + np.cos(np.pi / ROLLOFF * (f - lo)))
    return np.where(f <= lo, 1.0, np.where(f >= hi, 0.0, roll)).astype(np.float32)


def qpsk_points(bits: npt.ArrayLike) -> npt.NDArray[np.complex128]:
    """Gray-coded QPSK as the synthesiser maps bit pairs (first bit most significant)."""
    pairs = np.asarray(bits, np.uint8).reshape(-1, 2)
    v = 2 * pairs[:, 0] + pairs[:, 1]
    t = v ^ (v >> 1)
    points: npt.NDArray[np.complex128] = np.exp(1j * (2 * np.pi * t / 4 + np.pi / 4))
    return points


def qpsk_decide(symbols: Complex) -> Bits:
    bits = np.empty((len(symbols), 2), np.uint8)
    bits[:, 0] = symbols.imag < 0
    bits[:, 1] = symbols.real < 0
    return bits.reshape(-1)


def transmit(frames_bits: Sequence[Bits], seed: int) -> npt.NDArray[np.complex64]:
    from vexmor.kymo import _SynthEngine, rrc_taps

    bits = np.concatenate(frames_bits)
    synth = _SynthEngine(type="bits", snr_mode="esno", fs=FS, freq=OFFSET_HZ, snr=ESNO_DB,
                         seed=seed, sps=SPS)
    synth.set_bits(bits, 2)
    synth.set_rrc(rrc_taps(ROLLOFF, SPS, SPAN))
    with synth:
        return synth.steps(len(bits) // 2 * SPS + 2 * SPAN * SPS)


def fine_frequency(y: Complex) -> float:
    """Residual offset from the fourth-power line of QPSK (modulation stripped)."""
    n = 1 << int(np.ceil(np.log2(len(y)))) + 2
    spectrum = np.abs(np.fft.fft(y.astype(np.complex128) ** 4, n))
    k = int(np.argmax(spectrum))
    k = k - n if k > n // 2 else k
    return k * FS / n / 4


def receive(x: Complex, coarse_hz: float, frame_bits: int) -> tuple[list[Bits], float]:
    """Derotate, matched-filter, find each marker, demodulate: one bit array per frame."""
    from vexmor.filter import FIR
    from vexmor.kymo import rrc_taps

    t = np.arange(len(x))
    x = x * np.exp(-2j * np.pi * coarse_hz / FS * t)
    y = FIR(rrc_taps(ROLLOFF, SPS, SPAN)).execute(x.astype(np.complex64)).astype(np.complex128)
    fine = fine_frequency(y)
    y *= np.exp(-2j * np.pi * fine / FS * t)

    marker = qpsk_points(np.unpackbits(np.frombuffer(bytes.fromhex(MARKER), np.uint8)))
    span = (len(marker) - 1) * SPS + 1
    taps = np.zeros(span, complex)
    taps[::SPS] = np.conj(marker)
    corr = np.convolve(y, taps[::-1], mode="valid")  # corr[n] = sum conj(m_k) y[n + k sps]
    period = frame_bits // 2 * SPS
    start = int(np.argmax(np.abs(corr[:period])))
    frames = []
    for n0 in range(start, len(corr), period):
        window = slice(max(n0 - 2, 0), min(n0 + 3, len(corr)))
        n0 = window.start + int(np.argmax(np.abs(corr[window])))
        end = n0 + frame_bits // 2 * SPS
        if end > len(y):
            break
        symbols = y[n0:end:SPS] * np.exp(-1j * np.angle(corr[n0]))
        frames.append(qpsk_decide(symbols))
    return frames, coarse_hz + fine


def demo_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--out", default="demo-out", help="folder for the capture and the PNG")


def cmd_demo(args: argparse.Namespace, out: TextIO) -> int:
    return run(args.out, out)


def run(out_dir: "str | os.PathLike[str]", out: TextIO) -> int:
    from .plot import spectrum_png
    from ..measure import acquire_carrier, capture_spectrum

    folder = pathlib.Path(out_dir)
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(2026)
    payloads = [rng.integers(0, 2, PAYLOAD_BITS).astype(np.uint8) for _ in range(N_FRAMES)]
    descs = [transfer_frame(p) for p in payloads]
    frame_bits = descs[0].nbits
    tx = transmit([d.bits() for d in descs], seed=7)
    meta, data = write_sigmf(folder / "demo", tx, FS, FC,
                             description="vexmor demo: QPSK CCSDS-style transfer frames")
    print(f"synthesised {N_FRAMES} frames of {frame_bits} bits: QPSK, {SPS} samples/symbol, "
          f"RRC {ROLLOFF}, Es/N0 {ESNO_DB:g} dB, carrier {OFFSET_HZ:+,.0f} Hz", file=out)
    print(f"wrote {meta.name} + {data.name} ({len(tx)} samples at {FS / 1e6:g} MS/s)", file=out)

    with open_capture(data) as r:
        fs, fc = r.fs, r.fc
        rx = r.read(r.num_samples)
        r.reset()
        spectrum = capture_spectrum(r, fs, span=0.75 * fs, rbw=fs / 250, navg=8)
        r.reset()
        # A fixed dwell long enough for a precise peak, matched to the pulse's spectrum.
        acq = acquire_carrier(r, fs, symbol_rate=fs / SPS,
                              template=lambda n: rrc_power_spectrum(n, fs),
                              sequential=False, design_snr=0.04)
    print(f"read back: {len(rx)} samples, {fs:g} S/s, centre {fc / 1e6:g} MHz", file=out)

    level = spectrum.mean_db
    png = folder / "demo_spectrum.png"
    try:
        spectrum_png(png, spectrum.freqs, level, f"demo capture around {fc / 1e6:g} MHz")
        print(f"spectrum: {spectrum.frames} frames, peak {level.max():.1f} dBFS -> {png.name}",
              file=out)
    except Exception as e:  # a missing matplotlib must not stop the rest of the demo
        print(f"spectrum: {spectrum.frames} frames, peak {level.max():.1f} dBFS ({e})", file=out)

    acquired = acq.hz
    if acquired is None:
        print(f"acquisition: no carrier found after {acq.blocks} blocks", file=out)
        return 1
    print(f"acquisition: {acquired:+,.1f} Hz after {acq.blocks} blocks "
          f"(true {OFFSET_HZ:+,.1f} Hz, error {acquired - OFFSET_HZ:+.1f} Hz, "
          f"bin {acq.bin_hz:.1f} Hz)", file=out)

    received, refined = receive(rx, acquired, frame_bits)
    print(f"receiver: refined carrier {refined:+,.2f} Hz; {len(received)} frames found", file=out)
    good = 0
    checker = descs[0]  # any description of the format checks any frame of it
    for i, bits in enumerate(received):
        verdict = checker.check(bits)
        payload = checker.deframe(bits)[32:32 + PAYLOAD_BITS]
        matches = i < len(payloads) and np.array_equal(payload, payloads[i])
        good += bool(verdict.passed) and matches
        print(f"  frame {i}: {'PASS' if verdict.passed else 'FAIL'}  checks {verdict.ok}/"
              f"{verdict.units}, {verdict.symbols} symbol errors repaired, payload "
              f"{'matches' if matches else 'DIFFERS'}", file=out)
    print(f"{good}/{N_FRAMES} frames received intact", file=out)
    return 0 if good == N_FRAMES else 1

