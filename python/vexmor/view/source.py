"""Where a page's samples come from. The session needs only this much of a source:

- ``fs``, ``fc``: sample rate and centre frequency, Hz;
- ``seekable``: whether ``seek`` works (a file: yes; a live stream: no);
- ``length()``: samples available now, or None when unknown (a stream);
- ``read(count, out)``: up to ``count`` samples as a view of ``out`` (complex64), and
  why it stopped short: "none", "end" (a finished file), "waiting" (a followed file
  not yet written further) or "eof" (its writer finished);
- ``seek(index)``, ``describe()`` (what the page is told about it), ``close()``.

Called on the session's worker thread only, except ``length()``, which must be safe
to call while a read is under way.
"""
from __future__ import annotations

import pathlib
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from vexmor.capture import open_capture

from . import capture as _capture

Samples = npt.NDArray[np.complex64]

FOLLOW_WAIT_MS = 100          # how long one follow read waits for new samples


class FileSource:
    """A capture file, read from the start or followed while a writer grows it.

    Parameters
    ----------
    path : pathlib.Path
        The capture.
    follow : bool
        Read it as a writer grows it.
    options : dict, optional
        The ``open_capture`` keywords (sample type, rate, centre, channel ...).
    """

    seekable = True

    def __init__(self, path: pathlib.Path, follow: bool = False,
                 options: Optional[dict[str, Any]] = None) -> None:
        self.path, self.follow = path, follow
        self.reader = open_capture(path, **(options or {}))
        if follow:
            self.reader.follow_timeout_ms = FOLLOW_WAIT_MS
        self.fs: float = self.reader.fs
        self.fc: float = self.reader.fc
        self._num_samples: int = self.reader.num_samples
        self._layout = _capture.payload_layout(self.reader)
        self._info = _capture.describe(path, self.reader)
        self._position = 0

    def describe(self) -> dict[str, Any]:
        """What the page is told about the capture when it connects."""
        return dict(self._info)

    def length(self) -> int:
        """Samples in the file; asks the file, not the Reader, while it is followed."""
        if self.follow:
            return max(_capture.samples_on_disk(self._layout), self._position)
        return self._num_samples

    def read(self, count: int, out: Samples) -> tuple[Samples, str]:
        """Up to ``count`` samples into ``out``, and why it stopped short (see above)."""
        if self.follow:
            block = self.reader.read_follow(count, out=out)
        else:
            block = self.reader.read(count, out=out)
        self._position += len(block)
        if len(block):
            return block, "none"
        if not self.follow:
            return block, "end"
        return block, "eof" if self.reader.ending == "eof" else "waiting"

    def seek(self, index: int) -> None:
        """The next read starts at sample ``index``."""
        self.reader.seek(index)   # moves the file offset: costs the same anywhere in the file
        self._position = index

    def close(self) -> None:
        """Closes the capture."""
        self.reader.close()
