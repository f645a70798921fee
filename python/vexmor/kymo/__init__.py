from .kymo import PN, Gold, Frame, FrameLayout, FrameCheck, FrameDesc, __doc__

# Stage kinds of FrameDesc.add_stage / add_stage_over.
STAGE_CRC16 = 0
STAGE_RS = 1
STAGE_RANDOMISE = 2
STAGE_CONV = 3
STAGE_INTERLEAVE = 4
STAGE_USER = 0x1000

__all__ = ["PN", "Gold", "Frame", "FrameLayout", "FrameCheck", "FrameDesc",
           "STAGE_CRC16", "STAGE_RS", "STAGE_RANDOMISE", "STAGE_CONV", "STAGE_INTERLEAVE",
           "STAGE_USER"]
