"""The screen's Record button: what a live source delivers, as a SigMF recording.

The server names every recording (``vexmor-<UTC time>``, numbered when that name is
taken) inside the export directory it was started with; the page never sends a
name. Both files are created exclusively before anything is written, so a
recording never replaces a file. The samples go through the same
:class:`~vexmor.live.SigmfRecorder` as ``vexmor record``: a writer thread behind a
bounded queue, so a slow disk drops samples (counted and annotated) instead of
stalling the screen.
"""
from __future__ import annotations

import os
import pathlib
import time
from typing import Callable, Optional, Protocol, TypedDict

import numpy as np
import numpy.typing as npt

from vexmor.live import SigmfRecorder

STEM_FORMAT = "vexmor-%Y%m%dT%H%M%SZ"
MAX_NUMBER = 1000
SUFFIXES = (".sigmf-data", ".sigmf-meta")


class Recorder(Protocol):
    """What the screen uses of :class:`~vexmor.live.SigmfRecorder`."""

    fs: float
    error: Optional[OSError]

    @property
    def samples_written(self) -> int: ...
    @property
    def samples_lost(self) -> int: ...
    def write(self, samples: npt.NDArray[np.complex64]) -> None: ...
    def retune(self, sample_index: int, frequency: float) -> None: ...
    def lost(self, sample_index: int, count: int) -> None: ...
    def close(self) -> None: ...


# the recorder of ``vexmor record``, seen through what the screen uses of it
open_recorder: Callable[..., Recorder] = SigmfRecorder


class RecordError(ValueError):
    """A recording that cannot be started; the text is shown on the page."""


class RecordingStatus(TypedDict):
    """What the page shows of a recording: its name, seconds covered and samples lost."""

    name: str
    seconds: float
    samples: int
    lost: int
    active: bool
    why: str


def claim(directory: pathlib.Path, when: float) -> pathlib.Path:
    """A base name in ``directory`` that no file has, its two files created empty.

    Parameters
    ----------
    directory : pathlib.Path
        Where the recording goes.
    when : float
        Seconds since the epoch that name the recording (UTC).

    Returns
    -------
    pathlib.Path
        The recording's path without its ``.sigmf-data``/``.sigmf-meta`` suffix.

    Raises
    ------
    RecordError
        When every numbered name of that second is taken.
    OSError
        When the directory cannot be written.
    """
    stem = time.strftime(STEM_FORMAT, time.gmtime(when))
    for number in range(1, MAX_NUMBER + 1):
        base = directory / (stem if number == 1 else f"{stem}-{number}")
        made: list[pathlib.Path] = []
        try:
            for suffix in SUFFIXES:
                path = base.with_name(base.name + suffix)
                os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                made.append(path)
        except FileExistsError:
            for path in made:
                path.unlink()
            continue
        return base
    raise RecordError(f"record: {directory} already holds {MAX_NUMBER} recordings named {stem}")


class ScreenRecording:
    """One recording of a live stream, from stream sample ``start`` on.

    Parameters
    ----------
    directory : pathlib.Path
        The export directory; the name is chosen here (see :func:`claim`).
    start : int
        Stream index of the first sample recorded.
    fs, centre : float
        Sample rate and centre frequency at ``start``, Hz.
    t0 : float or None
        Seconds since the epoch of sample ``start`` (None: when it arrives).
    hw, source : str
        The device's identity (``core:hw``) and the source's name.
    """

    def __init__(self, directory: pathlib.Path, start: int, fs: float, centre: float,
                 t0: Optional[float], hw: str, source: str) -> None:
        self.base = claim(directory, time.time() if t0 is None else t0)
        self.start = start
        try:
            self.recorder = open_recorder(self.base, fs, centre, "cf32", hw=hw or None,
                                          start_time=t0,
                                          description=f"recorded from {source} by vexmor view")
        except BaseException:
            for suffix in SUFFIXES:
                self.base.with_name(self.base.name + suffix).unlink(missing_ok=True)
            raise
        self.why = ""

    @property
    def name(self) -> str:
        """The recording's metadata file name (no directory)."""
        return self.base.name + ".sigmf-meta"

    def write(self, block: npt.NDArray[np.complex64]) -> None:
        """Queue the next samples of the stream (copied; never waits for the disk)."""
        self.recorder.write(block)

    def retune(self, index: int, hz: float) -> None:
        """The centre is ``hz`` from stream sample ``index`` on: a new captures segment."""
        self.recorder.retune(index - self.start, hz)

    def lost(self, index: int, count: int) -> None:
        """``count`` samples were lost just before stream sample ``index``."""
        self.recorder.lost(max(0, index - self.start), count)

    @property
    def failed(self) -> Optional[str]:
        """Why the data file cannot be written any more (None while it can)."""
        error = self.recorder.error
        if error is None:
            return None
        return f"cannot write: {error.strerror or error}"

    def status(self, active: bool = True) -> RecordingStatus:
        """The recording as the page shows it."""
        rec = self.recorder
        return {"name": self.name, "seconds": (rec.samples_written + rec.samples_lost) / rec.fs,
                "samples": rec.samples_written, "lost": rec.samples_lost, "active": active,
                "why": self.why}

    def close(self, why: str) -> RecordingStatus:
        """Drain, sync and close the recording (valid however it ended); its last status.

        A write error is told in ``why`` rather than raised: the samples that did reach
        the disk stay a valid recording.
        """
        self.why = why
        try:
            self.recorder.close()
        except OSError as e:
            self.why = f"{why}; cannot write: {e.strerror or e}"
        return self.status(active=False)
