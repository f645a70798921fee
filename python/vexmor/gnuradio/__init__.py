"""vexmor inside GNU Radio: the analyzer, the carrier acquisition and the frame check as blocks.

Needs GNU Radio 3.10's Python bindings in the interpreter that imports the
blocks (vexmor itself does not depend on GNU Radio; this package loads it on
first use of a block)::

    from vexmor.gnuradio import specan_sink, carrier_acquisition, frame_check, sigmf_sink

The blocks' GNU Radio Companion descriptions ship in ``grc/``;
``python -m vexmor gnuradio install-grc`` makes GNU Radio Companion list them
under "vexmor" (or point ``GRC_BLOCKS_PATH`` at `grc_blocks_dir()`).
"""
import importlib
import pathlib

__all__ = ["specan_sink", "carrier_acquisition", "frame_check", "sigmf_sink", "grc_blocks_dir"]

_BLOCKS = {"specan_sink": "._specan", "carrier_acquisition": "._acquisition",
           "frame_check": "._frame_check", "sigmf_sink": "._sigmf_sink"}


def grc_blocks_dir():
    """The folder holding the blocks' GNU Radio Companion files (``*.block.yml``)."""
    return pathlib.Path(__file__).resolve().parent / "grc"


def __getattr__(name):
    if name not in _BLOCKS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        import gnuradio.gr  # type: ignore[import-not-found]  # noqa: F401
    except ImportError as e:
        raise ImportError(f"vexmor.gnuradio.{name} needs GNU Radio 3.10 in this Python "
                          f"({e}); see the README on using vexmor from GNU Radio") from None
    return getattr(importlib.import_module(_BLOCKS[name], __name__), name)
