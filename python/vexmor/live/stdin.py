"""Raw samples on standard input as a live source: ``-``.

``rtl_sdr - | vexmor record - --sample-type cu8 --fs 2.4M --out x`` — the
sample type and rate come from the caller; the stream ends with the input.
"""
import os
import sys
from typing import Any, Optional

import numpy as np

from .stream import LiveError, LiveStream, Samples

READ_BYTES = 1 << 18
# sample type -> (numpy element type, scale, offset): value = (element - offset) * scale
STDIN_TYPES: "dict[str, tuple[np.dtype[Any], float, float]]" = {
    "cf32": (np.dtype("<f4"), 1.0, 0.0),
    "ci16": (np.dtype("<i2"), 2.0 ** -15, 0.0),
    "ci8": (np.dtype("i1"), 2.0 ** -7, 0.0),
    "cu8": (np.dtype("u1"), 1 / 127.5, 127.5),
    "cu16": (np.dtype("<u2"), 1 / 32767.5, 32767.5),
}


def convert(raw: bytes, sample_type: str) -> Samples:
    """Whole interleaved I/Q samples of ``sample_type`` as unit-scale complex64."""
    dtype, scale, offset = STDIN_TYPES[sample_type]
    values = np.frombuffer(raw, dtype)
    if sample_type == "cf32":
        return values.astype(np.float32).view(np.complex64)
    x = (values.astype(np.float32) - np.float32(offset)) * np.float32(scale)
    return x.view(np.complex64)


class StdinSource(LiveStream):
    """Samples read from a file descriptor (standard input by default) until it ends."""

    kind = "stdin"
    JOIN_SECONDS = 0.0   # a read of standard input cannot be interrupted; never wait for it

    def __init__(self, fs: Optional[float], centre: Optional[float] = 0.0,
                 sample_type: Optional[str] = "cf32", fd: Optional[int] = None,
                 **kw: Any) -> None:
        if sample_type in (None, "auto"):
            sample_type = "cf32"
        if sample_type not in STDIN_TYPES:
            raise LiveError(f"-: sample type must be one of {', '.join(STDIN_TYPES)} on standard "
                            f"input, got {sample_type!r}")
        if not fs or fs <= 0:
            raise LiveError("-: samples on standard input declare no rate; pass --fs")
        super().__init__(fs, centre, **kw)
        self.uri = "-"
        self.sample_type = sample_type
        self._bps = 2 * STDIN_TYPES[sample_type][0].itemsize
        self._fd = sys.stdin.fileno() if fd is None else fd
        self.hw = "standard input"
        self._start("vexmor-stdin")

    def _receive(self) -> None:
        rest = b""
        while not self._closed:
            raw = os.read(self._fd, READ_BYTES)
            if not raw:
                if rest:
                    self._status(f"-: {len(rest)} bytes at the end of the input are not a "
                                 "whole sample")
                return
            raw = rest + raw
            whole = len(raw) - len(raw) % self._bps
            rest = raw[whole:]
            self._deliver(convert(raw[:whole], self.sample_type))
