"""AutoGain.steps (decim 8) and AutoGain.step against peers.

Peers: liquid-dsp's agc_crcf (a feedback AGC, block and per-call execution)
through ctypes, and a feed-forward AGC in scipy/numpy (the same EMA power
detector run by scipy.signal.lfilter, then the gain for ref_db applied).
"""
import ctypes

import numpy as np
from scipy.signal import lfilter

from common import best_time, complex_noise, liquid, report
from vexmor.autogain import AutoGain

N = 1 << 20


class _Cf(ctypes.Structure):
    _fields_ = [("re", ctypes.c_float), ("im", ctypes.c_float)]


def _liquid_agc(lib, bandwidth):
    lib.agc_crcf_create.restype = ctypes.c_void_p
    lib.agc_crcf_set_bandwidth.argtypes = [ctypes.c_void_p, ctypes.c_float]
    lib.agc_crcf_execute_block.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint,
                                           ctypes.c_void_p]
    lib.agc_crcf_execute.argtypes = [ctypes.c_void_p, _Cf, ctypes.POINTER(_Cf)]
    lib.agc_crcf_destroy.argtypes = [ctypes.c_void_p]
    q = lib.agc_crcf_create()
    lib.agc_crcf_set_bandwidth(q, bandwidth)
    return q


def feed_forward(x, alpha, ref_db):
    p = lfilter([alpha], [1.0, alpha - 1.0], (x.real * x.real + x.imag * x.imag).astype(np.float64))
    return (x * np.sqrt(10.0 ** (ref_db / 10) / (p + 1e-30))).astype(np.complex64)


def main():
    x = (0.05 * complex_noise(N)).astype(np.complex64)
    out = np.empty_like(x)
    agc = AutoGain(ref_db=0.0, loop_bw=0.0025, alpha=0.05)
    agc.steps(x, out=out)
    level = 10 * np.log10(np.mean(np.abs(out[N // 2:]) ** 2))
    assert abs(level) < 0.5, level  # settled at ref_db before timing
    ours = best_time(lambda: agc.steps(x, out=out))

    peers = {"scipy lfilter feed-forward": best_time(lambda: feed_forward(x, 0.05, 0.0))}
    lib = liquid()
    q = None
    if lib is not None:
        q = _liquid_agc(lib, 0.0025)
        ly = np.empty_like(x)
        lib.agc_crcf_execute_block(q, x.ctypes.data, N, ly.ctypes.data)
        liquid_level = 10 * np.log10(np.mean(np.abs(ly[N // 2:]) ** 2))
        assert abs(liquid_level) < 1.0, liquid_level
        peers["liquid agc_crcf block"] = best_time(
            lambda: lib.agc_crcf_execute_block(q, x.ctypes.data, N, ly.ctypes.data))
    report("AutoGain.steps decim 8, 1M samples", N, "S", ours, peers)

    m = 2000
    xs = [complex(v) for v in x[:m]]
    step = agc.step
    ours = best_time(lambda: [step(v) for v in xs])
    peers = {}
    if q is not None:
        ys = _Cf()
        cs = [_Cf(v.real, v.imag) for v in xs]
        execute = lib.agc_crcf_execute
        peers["liquid agc_crcf_execute (ctypes)"] = best_time(
            lambda: [execute(q, c, ctypes.byref(ys)) for c in cs])
    report("AutoGain.step per call from Python", m, "calls", ours, peers)
    if q is not None:
        lib.agc_crcf_destroy(q)


if __name__ == "__main__":
    main()
