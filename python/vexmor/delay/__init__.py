from .delay import DelayCf64, __doc__

__all__ = ["DelayCf64"]
