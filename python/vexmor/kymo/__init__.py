from .kymo import (
    PN,
    Frame,
    FrameCheck,
    FrameDesc,
    FrameLayout,
    Gold,
    _SynthEngine,
    __doc__,
    bpsk_map,
    crc16,
    dsss_spread,
    kymo_awgn_amplitude,
    kymo_ebno_to_snr_db,
    mls_poly,
    qpsk_map,
    rc_h,
    rrc_h,
    rrc_taps,
)

from vexmor._facts import stage_kinds as _stage_kinds

# Stage kinds of FrameDesc.add_stage / add_stage_over, numbered by the frame core.
_kinds = _stage_kinds()
STAGE_CRC16, STAGE_RS, STAGE_RANDOMISE = _kinds["crc16"], _kinds["rs"], _kinds["randomise"]
STAGE_CONV, STAGE_INTERLEAVE, STAGE_USER = _kinds["conv"], _kinds["interleave"], _kinds["user"]
del _kinds, _stage_kinds

__all__ = ["PN", "Gold", "_SynthEngine", "Frame", "FrameLayout", "FrameCheck", "FrameDesc",
           "STAGE_CRC16", "STAGE_RS", "STAGE_RANDOMISE", "STAGE_CONV", "STAGE_INTERLEAVE",
           "STAGE_USER", "bpsk_map", "qpsk_map", "kymo_awgn_amplitude", "kymo_ebno_to_snr_db",
           "mls_poly", "crc16", "rrc_h", "rc_h", "rrc_taps", "dsss_spread"]
