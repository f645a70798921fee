from .kymo import PN, Gold, __doc__

__all__ = ["PN", "Gold"]
