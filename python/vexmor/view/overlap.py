"""The screen's analyzer: two analyzers half a segment apart.

A window that leaks nothing beyond a few RBW tapers to almost zero at its
ends, so a burst shorter than a segment that falls between two segments would
be missed by one analyzer alone. The second analyzer's segments are centred on
the first one's joins, so every such burst lies near the middle of a window.
"""
from __future__ import annotations

from typing import Callable

import numpy as np
import numpy.typing as npt

from vexmor.analyzer import Specan


class Overlapped:
    """``make()`` builds one analyzer; both see every sample, the second from half a segment on.

    ``execute(block)`` returns the frames either analyzer completed (zero, one or two);
    everything else reads the first analyzer.

    Parameters
    ----------
    make : callable
        Builds one analyzer (called twice).
    fs : float
        Input sample rate, Hz.
    """

    def __init__(self, make: Callable[[], Specan], fs: float) -> None:
        self.lead = make()
        try:
            self.lag = make()
        except BaseException:
            self.lead.destroy()
            raise
        self.half = max(1, int(round(self.lead.n / 2 * fs / self.lead.fs_out)))
        self._skip = self.half

    def execute(self, block: npt.NDArray[np.complex64]) -> list[npt.NDArray[np.float32]]:
        """The frames the block completed, oldest first."""
        frames = []
        frame = self.lead.execute(block)
        if frame is not None:
            frames.append(frame)
        skip = min(self._skip, len(block))
        self._skip -= skip
        if skip < len(block):
            frame = self.lag.execute(block[skip:])
            if frame is not None:
                frames.append(frame)
        return frames

    def reset(self) -> None:
        """Both analyzers start over, half a segment apart again."""
        self.lead.reset()
        self.lag.reset()
        self._skip = self.half

    def retune(self, center: float) -> None:
        """Both analyzers move their display centre to ``center``, Hz."""
        self.lead.retune(center)   # both drop what they hold: the offset starts again
        self.lag.retune(center)
        self._skip = self.half

    def destroy(self) -> None:
        """Releases both analyzers."""
        self.lead.destroy()
        self.lag.destroy()

    # the geometry: the first analyzer's (the second's is the same)
    @property
    def n(self) -> int:
        """Segment length, decimated samples."""
        return self.lead.n

    @property
    def navg(self) -> int:
        """Segments per frame."""
        return self.lead.navg

    @property
    def nfft(self) -> int:
        """Transform size."""
        return self.lead.nfft

    @property
    def fs_out(self) -> float:
        """Decimated rate, Hz."""
        return self.lead.fs_out

    @property
    def display_size(self) -> int:
        """Display bins."""
        return self.lead.display_size

    @property
    def center(self) -> float:
        """Display centre, Hz."""
        return self.lead.center

    @property
    def rbw(self) -> float:
        """Effective RBW, Hz."""
        return self.lead.rbw
