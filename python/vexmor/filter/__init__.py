from .filter import FIR, MovingAverage, __doc__, design_lowpass

__all__ = ["FIR", "MovingAverage", "design_lowpass"]
