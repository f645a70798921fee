from ._facts import __doc__, geometry

__all__ = ["geometry"]
