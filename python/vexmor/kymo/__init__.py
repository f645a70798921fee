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

# Stage kinds of FrameDesc.add_stage / add_stage_over.
STAGE_CRC16 = 0
STAGE_RS = 1
STAGE_RANDOMISE = 2
STAGE_CONV = 3
STAGE_INTERLEAVE = 4
STAGE_USER = 0x1000

__all__ = ["PN", "Gold", "_SynthEngine", "Frame", "FrameLayout", "FrameCheck", "FrameDesc",
           "STAGE_CRC16", "STAGE_RS", "STAGE_RANDOMISE", "STAGE_CONV", "STAGE_INTERLEAVE",
           "STAGE_USER", "bpsk_map", "qpsk_map", "kymo_awgn_amplitude", "kymo_ebno_to_snr_db",
           "mls_poly", "crc16", "rrc_h", "rc_h", "rrc_taps", "dsss_spread"]
