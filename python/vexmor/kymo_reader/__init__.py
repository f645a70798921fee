from .kymo_reader import Reader, __doc__

__all__ = ["Reader"]
