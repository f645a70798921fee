from .acquire import CarrierAcquisition, __doc__

__all__ = ["CarrierAcquisition"]
