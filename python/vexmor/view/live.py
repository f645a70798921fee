"""A live stream as the screen's sample source (``vexmor view SOURCE``).

``LiveViewSource`` offers what the session reads a capture through: ``fs``,
``fc``, ``seekable`` (False), ``length()`` (None: a stream has no end to show),
``read(count, out)`` returning the samples and why it stopped short ("none",
"waiting" for more, or "eof" once the source is gone), ``seek`` (refused),
``describe()`` and ``close()``.

Retunes and rate changes: ``want_centre(centre, span)`` tunes the device when the
wanted span leaves the band it receives (``fc +- fs/2``) and leaves it alone when
the span fits, so the analyzer mixes digitally; ``set_rate(fs)`` asks the device
for a new rate. A read never crosses the sample where a retune or a new rate took
effect: it stops just before it, and the next read starts there with ``fc`` and
``fs`` already updated, so the caller rebuilds its analyzer whenever either
changed after a read.

The page may centre anywhere ``centre_range()`` allows: the whole tuning range
for a source that can be tuned, its received band for one that cannot.

Recording: ``start_recording(directory)`` writes every sample read from then on
into a SigMF recording (see ``recording.py``), with the retunes as captures
segments and the stream's losses as annotations, until ``stop_recording`` or
until the source ends or changes its rate (a recording has one rate); a
recording that ended by itself waits in ``ended_recordings`` for the caller.
"""
from __future__ import annotations

import pathlib
from typing import Any, Optional, Protocol, Sequence

import numpy as np
import numpy.typing as npt

from vexmor.live import Event, LiveStream

from .recording import RecordingStatus, ScreenRecording

READ_WAIT = 0.1   # seconds one read waits for samples
TUNE_RANGE = (0.0, 300e9)   # the device itself refuses what it cannot reach
# rates offered for a device that gives ranges rather than a list (rtl_tcp)
COMMON_RATES = (250e3, 1.024e6, 1.2e6, 1.44e6, 1.6e6, 1.8e6, 1.92e6, 2.048e6, 2.4e6,
                2.56e6, 2.88e6, 3.2e6, 5e6, 6e6, 8e6, 10e6, 12.5e6, 16e6, 20e6, 25e6, 40e6,
                50e6, 61.44e6)


class Stream(Protocol):
    """What the screen uses of a live stream (``vexmor.live.LiveStream``)."""

    kind: str
    hw: str

    @property
    def fs(self) -> float: ...
    @property
    def centre(self) -> float: ...
    @property
    def ended(self) -> bool: ...
    @property
    def overflows(self) -> int: ...
    @property
    def rates(self) -> Any: ...
    @property
    def gains(self) -> Any: ...
    def read(self, n: int, out: Optional[npt.NDArray[np.complex64]] = None,
             timeout: Optional[float] = None) -> npt.NDArray[np.complex64]: ...
    def take_events(self) -> Sequence[Event]: ...
    def time_of(self, sample: int) -> Optional[float]: ...
    def tune(self, hz: float) -> None: ...
    def set_rate(self, fs: float) -> None: ...
    def set_gain(self, db: Optional[float]) -> None: ...
    def close(self) -> None: ...


def rate_choices(rates: Any, fs: float) -> list[float]:
    """The sample rates a page may pick: the device's list, or common rates inside its
    ranges, and always the rate in force; empty when the device names none.

    Parameters
    ----------
    rates : list of float, or sequence of (low, high), or None
        What the stream's ``rates`` gives.
    fs : float
        The rate in force, Hz.

    Returns
    -------
    list of float
        Ascending rates, Hz.

    Examples
    --------
    >>> rate_choices(((225001.0, 300000.0), (900001.0, 3.2e6)), 2.4e6)[:3]
    [250000.0, 1024000.0, 1200000.0]
    >>> rate_choices(None, 1e6)
    []
    """
    if not rates:
        return []
    if all(isinstance(r, (tuple, list)) and len(r) == 2 for r in rates):
        found = {r for r in COMMON_RATES if any(lo <= r <= hi for lo, hi in rates)}
    else:
        found = {float(r) for r in rates}
    return sorted(found | {float(fs)})


class LiveViewSource:
    """A live stream read by one page at a time.

    Parameters
    ----------
    stream : vexmor.live.LiveStream
        The open stream; ``close()`` closes it.
    """

    seekable = False

    def __init__(self, stream: Stream) -> None:
        self.stream = stream
        self.fs: float = stream.fs
        self.fc: float = stream.centre
        self.position = 0
        self._changes: list[tuple[int, str, float]] = []   # (index, kind, value) not yet reached
        self._losses: list[tuple[int, int]] = []     # (index, count) for the recording
        self.recording: Optional[ScreenRecording] = None
        self.ended_recordings: list[RecordingStatus] = []

    def describe(self) -> dict[str, Any]:
        """What the page is told about the source when it connects."""
        s = self.stream
        return {"name": getattr(s, "uri", s.kind), "file_type": "live", "sample_type": "cf32",
                "fs": self.fs, "fc": self.fc, "t0": s.time_of(0), "annotations": [],
                "hw": s.hw, "rates": rate_choices(s.rates, self.fs), "gains": s.gains,
                "gain": getattr(s, "gain", None)}

    def length(self) -> None:
        """A stream has no length to show."""
        return None

    @property
    def lost(self) -> int:
        """Samples the stream lost so far (the device's overflows, a full queue)."""
        return self.stream.overflows

    @property
    def tunable(self) -> bool:
        """Whether the stream's centre can be moved."""
        return type(self.stream).tune is not LiveStream.tune

    def centre_range(self) -> tuple[float, float]:
        """The centres the page may ask for, Hz."""
        if self.tunable:
            return TUNE_RANGE
        return self.fc - self.fs / 2, self.fc + self.fs / 2

    def read(self, count: int,
             out: npt.NDArray[np.complex64]) -> tuple[npt.NDArray[np.complex64], str]:
        """Up to ``count`` samples into ``out``, never across a retune or a rate change."""
        self._take_events()
        while self._changes and self._changes[0][0] <= self.position:
            _, kind, value = self._changes.pop(0)
            if kind == "rate":
                self.fs = value
                self.stop_recording("the sample rate changed", ended=True)
            else:
                self.fc = value
                if self.recording is not None:
                    self.recording.retune(self.position, value)
        if self._changes:
            count = min(count, self._changes[0][0] - self.position)
        block = self.stream.read(count, out=out[:count], timeout=READ_WAIT)
        self.position += len(block)
        if self.recording is not None:
            self._record(block)
        if len(block):
            return block, "none"
        if self.stream.ended:
            self.stop_recording("the source ended", ended=True)
            return block, "eof"
        return block, "waiting"

    def want_centre(self, centre: float, span: float) -> bool:
        """Tune the device to ``centre`` when ``centre +- span/2`` is outside the band it
        receives; returns True when it retuned (the new ``fc`` comes with the samples)."""
        if self.fc - self.fs / 2 <= centre - span / 2 and centre + span / 2 <= self.fc + self.fs / 2:
            return False
        self.stream.tune(centre)
        return True

    def set_gain(self, db: Optional[float]) -> None:
        """The device's gain in dB (None: automatic)."""
        self.stream.set_gain(db)

    def set_rate(self, fs: float) -> None:
        """Ask the device for a new sample rate (the new ``fs`` comes with the samples)."""
        self.stream.set_rate(fs)

    def seek(self, index: int) -> None:
        """Refused: a live source has no past to go back to."""
        raise ValueError("a live source cannot seek: it shows what arrives")

    # --- recording ----------------------------------------------------------------------
    def start_recording(self, directory: pathlib.Path) -> RecordingStatus:
        """Record every sample read from now on into a new recording in ``directory``."""
        if self.recording is None:
            self.recording = ScreenRecording(
                directory, self.position, self.fs, self.fc, self.stream.time_of(self.position),
                self.stream.hw, str(getattr(self.stream, "uri", self.stream.kind)))
        return self.recording.status()

    def stop_recording(self, why: str = "stopped",
                       ended: bool = False) -> Optional[RecordingStatus]:
        """Close the recording (valid); its last status, or None when none was running.

        ``ended``: the recording ended by itself, and waits in ``ended_recordings``.
        """
        recording, self.recording = self.recording, None
        if recording is None:
            return None
        status = recording.close(why)
        if ended:
            self.ended_recordings.append(status)
        return status

    def recording_status(self) -> Optional[RecordingStatus]:
        """The running recording's status, or None."""
        return self.recording.status() if self.recording is not None else None

    def _record(self, block: npt.NDArray[np.complex64]) -> None:
        recording = self.recording
        assert recording is not None
        recording.write(block)
        while self._losses and self._losses[0][0] <= self.position:
            index, count = self._losses.pop(0)
            if index >= recording.start:
                recording.lost(index, count)
        failed = recording.failed
        if failed is not None:
            self.stop_recording(failed, ended=True)

    # --- the stream's events --------------------------------------------------------------
    def close(self) -> None:
        """Close the recording, if one runs, and the stream."""
        self.stop_recording("the source was closed", ended=True)
        self.stream.close()

    def _take_events(self) -> None:
        for e in self.stream.take_events():
            if e.kind in ("retune", "rate"):
                self._changes.append((e.index, e.kind, float(e.value)))
            elif e.kind == "lost" and self.recording is not None:
                self._losses.append((e.index, int(e.value)))

    def __enter__(self) -> LiveViewSource:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
