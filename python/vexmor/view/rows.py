"""A row of the display: the frames of one time slice combined."""
from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

DB_TO_LN = np.float32(np.log(10) / 10)    # 10 ** (dB / 10) == exp(dB * DB_TO_LN)

Levels = npt.NDArray[np.float32]
# (first bin Hz, bin step Hz, bins, segments per frame): the geometry a row was made at
RowKey = tuple[float, float, int, int]


class Row:
    """Frames of one time slice combined: linear power summed, peak kept, per bin.

    Parameters
    ----------
    bins : int
        Display bins of every frame added.
    start : float
        Capture time of the slice's start, s.
    """

    def __init__(self, bins: int, start: float) -> None:
        self.power = np.zeros(bins)
        self.peak: Levels = np.full(bins, -np.inf, np.float32)
        self.frames = 0
        self.start = self.end = start
        self.key: Optional[RowKey] = None           # the geometry the row was made at

    def add(self, db: Levels) -> None:
        """Adds one frame of dBFS levels."""
        linear = np.multiply(db, DB_TO_LN, dtype=np.float32)
        np.add(self.power, np.exp(linear, out=linear), out=self.power)
        np.maximum(self.peak, db, out=self.peak)
        self.frames += 1

    def merge(self, newer: Row) -> None:
        """Takes in the frames of the row after this one."""
        self.power += newer.power
        np.maximum(self.peak, newer.peak, out=self.peak)
        self.frames += newer.frames
        self.end = newer.end

    def average_db(self) -> Levels:
        """The power average of the frames, dBFS per bin."""
        return (10 * np.log10(self.power / self.frames)).astype(np.float32)
