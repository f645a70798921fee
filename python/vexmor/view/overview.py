"""The whole recording at one geometry, time down and frequency across: every sample
analysed once, in the background, into a fixed number of rows (power average and
peak per bin), published as it goes so the page has a first picture at once."""
import os
import threading

import numpy as np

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
    """

    def __init__(self, path, make_specan, fs, total, options=None):
        self.path, self.fs, self.total, self.options = path, fs, total, options
        self.specan = make_specan()
        sa = self.specan
        frames = max(1, int(total * sa.fs_out / fs) // (sa.n * sa.navg) // 2)
        self.rows = max(1, min(MAX_ROWS, frames, MAX_VALUES // sa.display_size))
        self.average = np.full((self.rows, sa.display_size), -np.inf, np.float32)
        self.peak = np.full((self.rows, sa.display_size), -np.inf, np.float32)
        self.rows_done = 0
        self.cancelled = threading.Event()
        self.error = None

    def row_of(self, sample):
        return min(self.rows - 1, sample * self.rows // max(1, self.total))

    def run(self):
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

    def _finish(self, row, power, frames):
        if frames:
            self.average[row] = 10 * np.log10(power / frames)
        self.rows_done = row + 1
