"""The screen's analyzer: two analyzers half a segment apart.

A window that leaks nothing beyond a few RBW tapers to almost zero at its
ends, so a burst shorter than a segment that falls between two segments would
be missed by one analyzer alone. The second analyzer's segments are centred on
the first one's joins, so every such burst lies near the middle of a window.
"""


class Overlapped:
    """``make()`` builds one analyzer; both see every sample, the second from half a segment on.

    ``execute(block)`` returns the frames either analyzer completed (zero, one or two);
    everything else reads the first analyzer.
    """

    def __init__(self, make, fs):
        self.lead = make()
        try:
            self.lag = make()
        except BaseException:
            self.lead.destroy()
            raise
        self.half = max(1, int(round(self.lead.n / 2 * fs / self.lead.fs_out)))
        self._skip = self.half

    def execute(self, block):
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

    def reset(self):
        self.lead.reset()
        self.lag.reset()
        self._skip = self.half

    def retune(self, center):
        self.lead.retune(center)   # both drop what they hold: the offset starts again
        self.lag.retune(center)
        self._skip = self.half

    def destroy(self):
        self.lead.destroy()
        self.lag.destroy()

    def __getattr__(self, name):
        return getattr(self.lead, name)
