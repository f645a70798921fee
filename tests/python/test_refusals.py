"""A constructor that refuses the caller's arguments keeps its documented
MemoryError("<create> returned NULL") and carries the reason as its cause: a
ValueError naming the parameter, the value given and what is valid."""
import math
import traceback

import numpy as np
import pytest

from vexmor._refusal import refusal
from vexmor.acquire import CarrierAcquisition
from vexmor.analyzer import Specan
from vexmor.capture import CaptureError
from vexmor.delay import DelayCf64
from vexmor.filter import FIR, MovingAverage
from vexmor.kymo import PN, Gold, _SynthEngine

ACQ = dict(sample_rate_hz=8000.0, symbol_rate_hz=1000.0)

# (type, arguments, create function, the cause's opening words, text it must also hold)
REFUSED = [
    # The bench chain's Kaiser segment spans two bins: its finest rbw is twice
    # the plain chain's (256 kHz / 2**27 per bin).
    (Specan, dict(fs=2.048e6, span=200e3, rbw=0.003, bench=True), "specan_create",
     "rbw 0.003 Hz needs a transform beyond", f"rbw >= {2 * 256000 / 2**27:.15g} Hz"),
    (Specan, dict(fs=2.048e6, span=200e3, rbw=500.0, bits=1025), "specan_create",
     "bits must be 0 .. 1024", "got 1025"),
    (CarrierAcquisition, dict(ACQ, sample_rate_hz=0.0), "carrier_acq_create",
     "sample_rate_hz must be a positive finite number of Hz", "got 0"),
    (CarrierAcquisition, dict(ACQ, symbol_rate_hz=math.inf), "carrier_acq_create",
     "symbol_rate_hz must be a positive finite number of Hz", "got inf"),
    (CarrierAcquisition, dict(ACQ, pfa=1.0), "carrier_acq_create", "pfa must be in (0, 1)", "got 1"),
    (CarrierAcquisition, dict(ACQ, pd=math.nan), "carrier_acq_create", "pd must be in (0, 1)",
     "got nan"),
    (CarrierAcquisition, dict(ACQ, design_snr=-0.5), "carrier_acq_create",
     "design_snr must be a finite number >= 0", "got -0.5"),
    (CarrierAcquisition, dict(ACQ, resolution_hz=math.nan), "carrier_acq_create",
     "resolution_hz must be a number", "got nan"),
    (CarrierAcquisition, dict(ACQ, zero_pad=0), "carrier_acq_create",
     "zero_pad must be at least 1", "got 0"),
    # 8e9 / 2**28 Hz is the finest resolution at this rate.
    (CarrierAcquisition, dict(ACQ, sample_rate_hz=8e9, resolution_hz=1.0), "carrier_acq_create",
     "resolution_hz 1 Hz needs segments beyond 268435456 samples",
     f"resolution_hz >= {8e9 / 2**28:.15g} Hz"),
    # Segments of 8000 / 100 = 80 samples: at most 2**28 // 80 times padded.
    (CarrierAcquisition, dict(ACQ, zero_pad=2**40), "carrier_acq_create",
     "zero_pad 1099511627776 makes a transform beyond", f"valid: 1 .. {2**28 // 80}"),
    # 80 samples padded 4 times: a 512-point transform.
    (CarrierAcquisition, dict(ACQ, psd_template=np.ones(511, np.float32)), "carrier_acq_create",
     "psd_template must hold nfft = 512 values", "got 511"),
    (PN, dict(length=65), "pn_create", "length must be 1 .. 64", "got 65"),
    (PN, dict(length=7, seed=0), "pn_create", "seed must be non-zero", "got 0"),
    (Gold, dict(length=0), "gold_create", "length must be 1 .. 64", "got 0"),
    (Gold, dict(seed_a=0), "gold_create", "seed_a must be non-zero", "got 0"),
    (Gold, dict(seed_b=0), "gold_create", "seed_b must be non-zero", "got 0"),
    (_SynthEngine, dict(type="bpsk", pn_length=1), "kymo_synth_create",
     "pn_length must be 2 .. 64 when pn_poly is 0", "got 1"),
    (_SynthEngine, dict(type="pn", pn_length=65, pn_poly=3), "kymo_synth_create",
     "pn_length must be 1 .. 64", "got 65"),
    (FIR, dict(taps=np.zeros(0, np.float32)), "fir_create", "taps must hold at least one tap", ""),
    (FIR, dict(taps=[]), "fir_create", "taps must hold at least one tap", ""),
    (MovingAverage, dict(len=0), "boxcar_create", "len must be 1 .. 64", "got 0"),
    (MovingAverage, dict(len=65), "boxcar_create", "len must be 1 .. 64", "got 65"),
    (DelayCf64, dict(num_taps=2**62), "delay_create", f"num_taps must be at most {2**58}",
     f"got {2**62}"),
]


@pytest.mark.parametrize("cls,kw,create,opening,detail", REFUSED,
                         ids=[f"{c.__name__}-{'-'.join(k)}" for c, k, *_ in REFUSED])
def test_refused_construction_names_the_parameter(cls, kw, create, opening, detail):
    with pytest.raises(MemoryError) as info:
        cls(**kw)
    assert str(info.value) == f"{create} returned NULL"
    cause = info.value.__cause__
    assert type(cause) is ValueError
    assert str(cause).startswith(opening) and detail in str(cause)
    shown = "".join(traceback.format_exception(info.type, info.value, info.tb))
    assert "direct cause" in shown


@pytest.mark.parametrize("cls,kw", [
    (CarrierAcquisition, dict(ACQ, psd_template=np.ones(512, np.float32))),
    (PN, dict(length=1, seed=1)), (Gold, dict(length=64)),
    (_SynthEngine, dict(type="bpsk", pn_length=64)),
    (_SynthEngine, dict(type="tone", pn_length=1)),  # no register: the width is not used
    (MovingAverage, dict(len=64)), (FIR, dict(taps=[1.0])),
])
def test_the_edges_of_each_range_are_accepted(cls, kw):
    with cls(**kw):
        pass


def _refused(cls, **kw):
    try:
        cls(**kw)
    except MemoryError as error:
        return error
    raise AssertionError("accepted")


@pytest.mark.parametrize("error,kind,expected", [
    (_refused(CarrierAcquisition, **dict(ACQ, pd=1.5)), ValueError,
     "no acquisition: pd must be in (0, 1), got 1.5"),
    (_refused(MovingAverage, len=99), CaptureError, "no acquisition: len must be 1 .. 64, got 99"),
    (MemoryError("carrier_acq_create returned NULL"), ValueError,
     "no acquisition: not enough memory"),
])
def test_library_code_reraises_the_reason_as_its_own_error(error, kind, expected):
    raised = refusal(error, "no acquisition", kind) if kind is not ValueError \
        else refusal(error, "no acquisition")
    assert type(raised) is kind and str(raised) == expected
