"""A stretch of a live source seen as a capture: what the file commands read.

``LiveWindow(src, seconds)`` offers the reader's ``read(count, out=)``,
``fs``, ``fc``, ``num_samples`` (the samples the stretch will hold) and
``close()``; reading ends after ``seconds`` of samples or when the source
ends. The first block is read at once, so a stream whose rate comes with its
samples (GNU Radio's tags) has told it by the time ``fs`` is asked.
"""
from typing import Optional

import numpy as np

from .stream import LiveError, LiveStream, Samples

FIRST_BLOCK = 1 << 14
FIRST_WAIT = 10.0


class LiveWindow:
    def __init__(self, src: LiveStream, seconds: float, fs: Optional[float] = None) -> None:
        self.source = src
        self._first = src.read(FIRST_BLOCK, timeout=FIRST_WAIT).copy()
        if len(self._first) == 0:
            src.close()
            raise LiveError(f"{getattr(src, 'uri', src.kind)}: no samples arrived in "
                            f"{FIRST_WAIT:g} s")
        self.fs = float(fs or src.fs)
        self.fc = src.centre
        self.num_samples = int(round(seconds * self.fs)) if self.fs > 0 else 0
        self.position = 0
        self.file_type = "live"
        self.mode = "complex"
        self.t0 = src.time_of(0)

    def read(self, count: int = 1, out: Optional[Samples] = None) -> Samples:
        want = max(0, min(int(count), self.num_samples - self.position))
        if out is None:
            out = np.empty(want, np.complex64)
        if want == 0:
            return out[:0]
        if len(self._first):
            got = min(want, len(self._first))
            out[:got] = self._first[:got]
            self._first = self._first[got:]
        else:
            got = len(self.source.read(want, out=out[:want]))
        self.position += got
        return out[:got]

    def close(self) -> None:
        self.source.close()

    def __enter__(self) -> "LiveWindow":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
