"""A live stream fed by a producer that must never wait: a GNU Radio block's ``work()``.

``push(samples)`` copies the samples into the stream's bounded queue and returns at
once; when the queue is full they are dropped and counted in ``overflows``.
``retuned(hz)`` marks the centre changing before the next sample pushed,
``rate_changed(fs)`` the sample rate, and ``finish()`` ends the stream once what
was pushed has been read.
"""
from typing import Optional

import numpy as np
import numpy.typing as npt

from .stream import LiveStream


class PushedStream(LiveStream):
    kind = "gnuradio"

    def __init__(self, fs: Optional[float], centre: Optional[float] = 0.0,
                 name: str = "gnuradio", queue_samples: Optional[int] = None) -> None:
        super().__init__(fs, centre, queue_samples=queue_samples)
        self.uri = name
        self.hw = name

    def push(self, samples: npt.ArrayLike) -> None:
        if not self._closed:
            self._deliver(np.array(samples, np.complex64, copy=True))

    def retuned(self, hz: float) -> None:
        self._retuned(hz)

    def rate_changed(self, fs: float) -> None:
        self._rate_changed(fs)

    def finish(self) -> None:
        with self._cond:
            self._ended = True
            self._cond.notify_all()
