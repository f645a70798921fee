"""vexmor: signal processing for software-defined radio.

Each extension module lives in a subpackage of the same name, for example
``from vexmor.filter import FIR``; the subpackages load on first use.
"""
import importlib as _importlib
import pkgutil as _pkgutil
from typing import Any as _Any

__version__ = "0.1.0"

_MODULES = tuple(sorted(m.name for m in _pkgutil.iter_modules(__path__) if m.ispkg))

__all__ = list(_MODULES) + ["open_capture", "open_source"]


def __getattr__(name: str) -> _Any:
    if name == "open_capture":  # numpy loads with the first capture, not with the package
        from .capture import open_capture

        return open_capture
    if name == "open_source":
        from .live import open_source

        return open_source
    if name in _MODULES:
        return _importlib.import_module(f"{__name__}.{name}")
    if name.startswith("STAGE_"):  # frame stage kinds, defined by vexmor.kymo
        kymo = _importlib.import_module(f"{__name__}.kymo")
        if hasattr(kymo, name):
            return getattr(kymo, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
