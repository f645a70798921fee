from .interrupt import Interrupt, __doc__

__all__ = ["Interrupt"]
