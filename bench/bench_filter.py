"""FIR and moving-average throughput against liquid-dsp, scipy and numpy."""
import ctypes

import numpy as np
import scipy.signal

from common import best_time, complex_noise, liquid, report
from vexmor.filter import FIR, MovingAverage

BLOCK = 65536
NTAPS = 64


class LiquidFir:
    """liquid-dsp's firfilt_crcf / firfilt_cccf block execution through ctypes."""

    def __init__(self, lib, taps):
        self.lib = lib
        kind = "crcf" if taps.dtype == np.float32 else "cccf"
        self.create = getattr(lib, f"firfilt_{kind}_create")
        self.create.restype = ctypes.c_void_p
        self.create.argtypes = [ctypes.c_void_p, ctypes.c_uint]
        self.run = getattr(lib, f"firfilt_{kind}_execute_block")
        self.run.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
        self.destroy = getattr(lib, f"firfilt_{kind}_destroy")
        self.destroy.argtypes = [ctypes.c_void_p]
        self.taps = np.ascontiguousarray(taps)
        self.q = self.create(self.taps.ctypes.data, len(taps))

    def execute(self, x, y):
        self.run(self.q, x.ctypes.data, len(x), y.ctypes.data)
        return y

    def close(self):
        self.destroy(self.q)


def bench_fir(kind):
    rng = np.random.default_rng(7)
    taps = rng.standard_normal(NTAPS).astype(np.float32) / NTAPS
    if kind == "complex":
        taps = (taps + 1j * rng.standard_normal(NTAPS).astype(np.float32) / NTAPS).astype(
            np.complex64)
    x = complex_noise(BLOCK)
    out = np.empty(BLOCK, np.complex64)
    ours = FIR(taps)
    ref = np.convolve(taps.astype(np.complex128), x)[:BLOCK]
    np.testing.assert_allclose(ours.execute(x, out=out), ref, atol=1e-4)
    ours.reset()

    peers = {}
    b = taps.astype(np.complex64 if kind == "complex" else np.float32)
    zi = np.zeros(NTAPS - 1, np.complex64)
    y_scipy, _ = scipy.signal.lfilter(b, [1.0], x, zi=zi)
    np.testing.assert_allclose(y_scipy, ref, atol=1e-4)
    peers["scipy.signal.lfilter"] = best_time(lambda: scipy.signal.lfilter(b, [1.0], x, zi=zi))

    lib = liquid()
    if lib is not None:
        lq = LiquidFir(lib, taps)
        y_lq = np.empty(BLOCK, np.complex64)
        np.testing.assert_allclose(lq.execute(x, y_lq), ref, atol=1e-4)
        peers[f"liquid firfilt_{'crcf' if kind == 'real' else 'cccf'}"] = best_time(
            lambda: lq.execute(x, y_lq))
        lq.close()
    else:
        print("    (liquid-dsp not found: install libliquid-dev)")
    t = best_time(lambda: ours.execute(x, out=out))
    report(f"FIR {NTAPS} {kind} taps, {BLOCK}-sample blocks", BLOCK, "S", t, peers)


def numpy_boxcar(x, n, gain):
    """Sliding-window sum by cumulative sum, the usual numpy idiom."""
    c = np.cumsum(np.concatenate([np.zeros(n, x.dtype), x]))
    return ((c[n:] - c[:-n]) * np.float32(gain / n)).astype(np.complex64)


def bench_moving_average():
    n = 1 << 20
    x = complex_noise(n)
    out = np.empty(n, np.complex64)
    m = MovingAverage(16)
    np.testing.assert_allclose(m.steps(x, out=out), numpy_boxcar(x, 16, 1.0), atol=1e-4)
    t = best_time(lambda: m.steps(x, out=out))
    peer = best_time(lambda: numpy_boxcar(x, 16, 1.0))
    report("MovingAverage(16).steps, 1 M samples", n, "S", t, {"numpy cumsum boxcar": peer})


def main():
    bench_fir("real")
    bench_fir("complex")
    bench_moving_average()


if __name__ == "__main__":
    main()
