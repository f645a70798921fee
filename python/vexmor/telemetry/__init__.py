from .telemetry import Context, __doc__

__all__ = ["Context"]
