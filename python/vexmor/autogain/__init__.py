from .autogain import AutoGain, __doc__, settling_samples

__all__ = ["AutoGain", "settling_samples"]
