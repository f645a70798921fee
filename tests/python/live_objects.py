"""One live object of every type, with a valid call of each argument-taking
method and setter; shared by the boundary and signature tests."""
import os

import numpy as np

from vexmor.acquire import CarrierAcquisition
from vexmor.analyzer import Specan
from vexmor.autogain import AutoGain
from vexmor.delay import DelayCf64
from vexmor.filter import FIR, MovingAverage
from vexmor.interrupt import Interrupt
from vexmor.kymo import PN, Frame, FrameDesc, Gold, _SynthEngine
from vexmor.kymo_reader import Reader
from vexmor.telemetry import Context

EMPTY = np.zeros(0, np.uint8)
BARKER13 = np.array([1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], np.uint8)
PAYLOAD16 = np.array([1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1], np.uint8)
X = np.exp(0.3j * np.arange(4096)).astype(np.complex64)


def reader_path(tmp):
    path = os.path.join(tmp, "capture.ci16")
    np.arange(64, dtype=np.int16).tofile(path)
    return path


# type -> (constructor args as a function of a scratch directory, a probe that
# works only on a live object, {method or ".setter": arguments})
def types(tmp):
    ctx = Context(16)
    return {
        "Specan": (Specan, ((), dict(fs=2.048e6, span=200e3, rbw=500.0)), lambda o: o.n, {
            "execute": ((X,), {}), "retune": ((1e3,), {}),
        }),
        "CarrierAcquisition": (CarrierAcquisition, ((8000.0, 1000.0), dict(zero_pad=2)),
                               lambda o: o.nfft, {"steps": ((X[:512],), {})}),
        "AutoGain": (AutoGain, ((0.0, 0.01, 0.1), {}), lambda o: o.gain_db, {
            "step": ((1 + 1j,), {}), "steps": ((X,), {}),
            "set_telemetry": ((ctx, "ag", 2), {}),
            ".ref_db": 1.0, ".loop_bw": 0.01, ".alpha": 0.2, ".decim": 2, ".clip_db": 3.0,
            ".gain_update_period": 4,
        }),
        "DelayCf64": (DelayCf64, ((4,), {}), lambda o: o.capacity, {
            "push": ((1 + 2j,), {}), "ptr": ((2,), {}), "ptr_max_out": ((2,), {}),
            "push_ptr": ((1j,), {}), "write": ((1j,), {}),
        }),
        "FIR": (FIR, ((np.ones(4, np.float32),), {}), lambda o: o.num_taps,
                {"execute": ((X,), {})}),
        "MovingAverage": (MovingAverage, ((4, 1.0), {}), lambda o: o.len, {
            "step": ((1j,), {}), "steps": ((X,), {}), ".gain": 2.0,
        }),
        "Interrupt": (Interrupt, (([],), dict(latency_ms=5)), lambda o: o.latency_ms(), {}),
        "Frame": (Frame, ((EMPTY, BARKER13, PAYLOAD16), {}), lambda o: o.n_fields(),
                  frame_methods()),
        "FrameDesc": (FrameDesc, ((EMPTY, EMPTY, EMPTY), {}), lambda o: o.n_fields(),
                      frame_methods()),
        "PN": (PN, ((), dict(seed=1, length=7)), lambda o: o.state_bytes(),
               {"generate": ((8,), {})}),
        "Gold": (Gold, ((), dict(length=10)), lambda o: o.state_bytes(),
                 {"generate": ((8,), {})}),
        "_SynthEngine": (_SynthEngine, ((), dict(type="qpsk", snr=20.0, seed=3)),
                         lambda o: o.get_nsps(), {
            "steps": ((16,), {}), "set_rrc": ((np.ones(5, np.float32),), {}),
            "set_symbols": ((X[:8],), {}),
            "set_dsss": ((), dict(acq_code=BARKER13, acq_reps=2, data_code=BARKER13,
                                  payload=PAYLOAD16, sync=BARKER13, crc=1)),
            "set_dsss_cont": ((BARKER13, 4.0), dict(payload=PAYLOAD16)),
            "set_dsss_window": ((1, 2), {}), "set_bits": ((PAYLOAD16, 1), {}),
            "set_wtype": ((4,), {}), "set_nsps": ((8,), {}), "set_sym_pos": ((0,), {}),
            "set_cur_re": ((0.5,), {}), "set_cur_im": ((0.5,), {}),
            "set_chirp_span": ((10,), {}),
        }),
        "Reader": (Reader, ((reader_path(tmp),), dict(sample_type="ci16")),
                   lambda o: o.position, {
            "read": ((4,), {}), "read_max_out": ((4,), {}), "read_follow": ((4,), {}),
            "read_follow_max_out": ((4,), {}), "seek": ((2,), {}), "seek_time": ((0.0,), {}),
            ".follow_timeout_ms": 10, ".follow_grace_ms": 10,
        }),
        "Context": (Context, ((16,), {}), lambda o: o.capacity,
                    {"probe_emitted": ((0,), {})}),
    }


def frame_methods():
    return {
        "bits": ((16,), {}), "bits_max_out": ((16,), {}), "crc_ok": ((PAYLOAD16,), {}),
        "add_field": ((BARKER13,), dict(reps=2, gen_len=0)),
        "add_stage": ((), dict(kind=0, first_field=0, n_fields=1)),
        "name_field": ((0, "f"), {}), "add_hex": (("h", "A"), dict(reps=1)),
        "add_value": (("v", 3, 4), dict(reps=1)), "add_derived": (("d", 4), {}),
        "add_stage_over": ((0, "v", "d"), dict(depth=1, unit_bits=0)),
        "deframe": ((PAYLOAD16,), {}), "deframe_max_out": ((16,), {}),
        "check": ((PAYLOAD16,), {}),
        "field_off": ((0,), {}), "field_bits": ((0,), {}),
        "stage_first": ((0,), {}), "stage_bits": ((0,), {}),
    }


