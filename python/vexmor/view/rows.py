"""A row of the display: the frames of one time slice combined."""
import numpy as np

DB_TO_LN = np.float32(np.log(10) / 10)    # 10 ** (dB / 10) == exp(dB * DB_TO_LN)


class Row:
    """Frames of one time slice combined: linear power summed, peak kept, per bin."""

    def __init__(self, bins, start):
        self.power = np.zeros(bins)
        self.peak = np.full(bins, -np.inf, np.float32)
        self.frames = 0
        self.start = self.end = start
        self.key = None           # the geometry the row was made at

    def add(self, db):
        linear = np.multiply(db, DB_TO_LN, dtype=np.float32)
        np.add(self.power, np.exp(linear, out=linear), out=self.power)
        np.maximum(self.peak, db, out=self.peak)
        self.frames += 1

    def merge(self, newer):
        self.power += newer.power
        np.maximum(self.peak, newer.peak, out=self.peak)
        self.frames += newer.frames
        self.end = newer.end

    def average_db(self):
        return (10 * np.log10(self.power / self.frames)).astype(np.float32)
