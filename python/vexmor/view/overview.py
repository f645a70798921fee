"""The whole recording at one geometry, time down and frequency across: every sample
analysed once, in the background, into a fixed number of rows (power average and
peak per bin), published as it goes so the page has a first picture at once."""
from __future__ import annotations

import asyncio
import os
import pathlib
import threading
from typing import Any, Callable, Optional

import numpy as np

from .overlap import Overlapped
from .rows import DB_TO_LN
from .source import FileSource

MAX_ROWS = 512
MAX_VALUES = 2 << 20          # rows x bins kept per overview (two float32 planes)
BLOCK = 1 << 16
NICE = 5                      # the overview thread's niceness (Linux sets it per thread)


class Overview:
    """One pass over the capture file at the analyzer geometry ``make_specan()`` builds.

    ``run()`` does the pass (on a thread of its own); ``rows_done`` grows as it goes,
    and ``average``/``peak`` hold the finished rows in dBFS.

    Parameters
    ----------
    path : pathlib.Path
        The capture file.
    make_specan : callable
        Builds the analyzer (an ``Overlapped`` pair or a ``Specan``).
    fs : float
        The capture's sample rate, Hz.
    total : int
        Samples to analyse from the start.
    options : dict, optional
        The ``open_capture`` keywords.
    """

    future: asyncio.Future[None]    # the pass, once the session has started it

    def __init__(self, path: pathlib.Path, make_specan: Callable[[], Overlapped], fs: float,
                 total: int, options: Optional[dict[str, Any]] = None) -> None:
        self.path, self.fs, self.total, self.options = path, fs, total, options
        self.specan = make_specan()
        sa = self.specan
        frames = max(1, int(total * sa.fs_out / fs) // (sa.n * sa.navg) // 2)
        self.rows = max(1, min(MAX_ROWS, frames, MAX_VALUES // sa.display_size))
        self.average = np.full((self.rows, sa.display_size), -np.inf, np.float32)
        self.peak = np.full((self.rows, sa.display_size), -np.inf, np.float32)
        self.rows_done = 0
        self.cancelled = threading.Event()
        self.error: Optional[str] = None

    def row_of(self, sample: int) -> int:
        """The row that sample ``sample`` falls in."""
        return int(min(self.rows - 1, sample * self.rows // max(1, self.total)))

    def run(self) -> None:
        """The pass; returns when done or cancelled."""
        try:   # the live display comes first: this thread yields the CPU to it
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), NICE)
        except (AttributeError, OSError):
            pass
        sa = self.specan
        feed = max(1, min(BLOCK, int(0.9 * sa.n * sa.navg * self.fs / sa.fs_out) - 4))
        buf = np.empty(feed, np.complex64)
        power = np.zeros(sa.display_size)
        frames, row, position = 0, 0, 0
        try:
            source = FileSource(self.path, options=self.options)
        except (OSError, ValueError) as e:
            self.error = str(e)
            return
        try:
            while position < self.total and not self.cancelled.is_set():
                block, _ = source.read(min(feed, self.total - position), buf)
                if not len(block):
                    break
                position += len(block)
                for frame in sa.execute(block):
                    here = self.row_of(position - 1)
                    if here != row:
                        self._finish(row, power, frames)
                        power[:] = 0
                        frames, row = 0, here
                    linear = np.multiply(frame, DB_TO_LN, dtype=np.float32)
                    power += np.exp(linear, out=linear)
                    np.maximum(self.peak[row], frame, out=self.peak[row])
                    frames += 1
            if not self.cancelled.is_set():
                self._finish(row, power, frames)
                self.rows_done = self.rows
        finally:
            source.close()
            sa.destroy()

    def _finish(self, row: int, power: np.ndarray[Any, np.dtype[np.float64]],
                frames: int) -> None:
        if frames:
            self.average[row] = 10 * np.log10(power / frames)
        self.rows_done = row + 1
