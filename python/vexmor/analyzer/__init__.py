from .analyzer import Specan, __doc__

__all__ = ["Specan"]
