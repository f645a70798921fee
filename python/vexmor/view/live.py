"""A live stream as the screen's sample source (``vexmor view SOURCE``).

``LiveViewSource`` offers what the session reads a capture through: ``fs``,
``fc``, ``seekable`` (False), ``length()`` (None: a stream has no end to show),
``read(count, out)`` returning the samples and why it stopped short ("none",
"waiting" for more, or "eof" once the source is gone), ``seek`` (refused),
``describe()`` and ``close()``.

Retunes: ``want_centre(centre, span)`` tunes the device when the wanted span
leaves the band it receives (``fc +- fs/2``) and leaves it alone when the span
fits, so the analyzer mixes digitally. A read never crosses the sample where a
retune took effect: it stops just before it, and the next read starts at the
new centre with ``fc`` already updated, so the caller rebuilds its analyzer
for ``fc`` whenever ``fc`` changed after a read.

The page may centre anywhere ``centre_range()`` allows: the whole tuning range
for a source that can be tuned, its received band for one that cannot.
"""
from vexmor.live import LiveStream

READ_WAIT = 0.1   # seconds one read waits for samples
TUNE_RANGE = (0.0, 300e9)   # the device itself refuses what it cannot reach


class LiveViewSource:
    seekable = False

    def __init__(self, stream):
        self.stream = stream
        self.fs = stream.fs
        self.fc = stream.centre
        self.position = 0
        self._retunes = []        # (stream index, Hz) not yet reached by the reads

    def describe(self):
        s = self.stream
        return {"name": getattr(s, "uri", s.kind), "file_type": "live", "sample_type": "cf32",
                "fs": self.fs, "fc": self.fc, "t0": s.time_of(0), "annotations": [],
                "hw": s.hw, "rates": s.rates, "gains": s.gains,
                "gain": getattr(s, "gain", None)}

    def length(self):
        return None

    @property
    def tunable(self):
        return type(self.stream).tune is not LiveStream.tune

    def centre_range(self):
        if self.tunable:
            return TUNE_RANGE
        return self.fc - self.fs / 2, self.fc + self.fs / 2

    def read(self, count, out):
        self._take_events()
        if self._retunes and self._retunes[0][0] <= self.position:
            self.fc = self._retunes.pop(0)[1]
        if self._retunes:
            count = min(count, self._retunes[0][0] - self.position)
        block = self.stream.read(count, out=out[:count], timeout=READ_WAIT)
        self.position += len(block)
        if len(block):
            return block, "none"
        return block, "eof" if self.stream.ended else "waiting"

    def want_centre(self, centre, span):
        """Tune the device to ``centre`` when ``centre +- span/2`` is outside the band it
        receives; returns True when it retuned (the new ``fc`` comes with the samples)."""
        if self.fc - self.fs / 2 <= centre - span / 2 and centre + span / 2 <= self.fc + self.fs / 2:
            return False
        self.stream.tune(centre)
        return True

    def set_gain(self, db):
        self.stream.set_gain(db)

    def seek(self, index):
        raise ValueError("a live source cannot seek: it shows what arrives")

    def close(self):
        self.stream.close()

    def _take_events(self):
        for e in self.stream.take_events():
            if e.kind == "retune":
                self._retunes.append((e.index, e.value))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
