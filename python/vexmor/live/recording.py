"""SigMF recordings of live streams that a slow disk never stalls.

:class:`SigmfRecorder` takes ``complex64`` blocks from the receiving thread,
converts them to the recording's datatype and hands them to a writer thread
through a bounded queue. When the queue is full the block is dropped and
recorded as lost (an annotation "overflow: N samples lost" and the count in
``vexmor:samples_lost``), never silently. ``close()`` drains the queue, flushes
and fsyncs the data and replaces the metadata atomically; the metadata is
also written when the recording starts, so a killed process still leaves a
readable recording.

Sample indices given to ``retune``, ``annotate`` and ``lost`` count the
samples handed to ``write`` (dropped ones included); the recorder maps them
to positions in the data file.
"""
import collections
import json
import math
import os
import pathlib
import threading
import time
from typing import Any, Optional, Union

import numpy as np
import numpy.typing as npt

from .._values import iso_time, utc_datetime

Json = dict[str, Any]   # a JSON object as json.load gives it

#: datatype -> (numpy wire dtype, scale, offset): wire = round(x * scale + offset)
DATATYPES: "dict[str, tuple[np.dtype[Any], Optional[float], Optional[float]]]" = {
    "cf32_le": (np.dtype("<c8"), None, None),
    "ci16_le": (np.dtype("<i2"), 32768.0, 0.0),
    "cu8": (np.dtype("u1"), 127.5, 127.5),
}
FORMATS = {"cf32": "cf32_le", "ci16": "ci16_le", "cu8": "cu8"}
DEFAULT_BUFFER_SECONDS = 2.0
MIN_BUFFER_SAMPLES = 1 << 20


def to_wire(samples: npt.ArrayLike, datatype: str) -> npt.NDArray[Any]:
    """complex64 samples as the datatype's interleaved wire values (a new array).

    Scaled in float32: both scales are exact there to the rounding that follows
    (ci16's is a power of two; cu8's values stay far below float32's precision).
    """
    dtype, scale, offset = DATATYPES[datatype]
    x = np.asarray(samples, np.complex64)
    if scale is None:
        return x.astype(dtype)
    parts = x.view(np.float32) * np.float32(scale)
    if offset:
        parts += np.float32(offset)
    info = np.iinfo(dtype)
    np.rint(parts, out=parts)
    np.clip(parts, info.min, info.max, out=parts)
    return parts.astype(dtype)


def write_json_atomically(path: Union[str, "os.PathLike[str]"], doc: Json) -> None:
    """Write ``doc`` to ``path`` through a synced temporary file and a rename."""
    path = pathlib.Path(path)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=2)
        f.write("\n")
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fd = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


class SigmfRecorder:
    """A SigMF recording being written: ``base.sigmf-data`` and ``base.sigmf-meta``.

    Parameters
    ----------
    base_path : str or os.PathLike
        The recording's path without extension (a ``.sigmf-meta`` or
        ``.sigmf-data`` ending is dropped).
    fs : float
        The sample rate.
    centre : float
        The first centre frequency (Hz).
    datatype : str
        One of ``DATATYPES`` (or the short ``cf32``, ``ci16``, ``cu8``).
    hw : str, optional
        The text of ``core:hw``.
    extra_global : dict, optional
        More keys for the global object.
    start_time : float, optional
        Seconds since the epoch of the first sample (default: when the first
        block arrives, less its duration).
    buffer_samples : int, optional
        How many samples may wait for the disk (default: two seconds' worth).
    description : str, optional
        The text of ``core:description``.

    Raises
    ------
    ValueError
        For an unknown ``datatype`` or an ``fs`` that is not a positive finite
        rate.
    OSError
        When the data file cannot be created or the metadata written.

    Examples
    --------
    >>> import tempfile, numpy as np
    >>> base = tempfile.mkdtemp() + "/tone"
    >>> with SigmfRecorder(base, 1e6, 100e6, "ci16") as rec:
    ...     rec.write(np.full(1000, 0.5 + 0.25j, np.complex64))
    ...     rec.retune(500, 101e6)
    >>> rec.samples_written, rec.samples_lost
    (1000, 0)
    """

    def __init__(self, base_path: Union[str, "os.PathLike[str]"], fs: float, centre: float,
                 datatype: str = "cf32_le", hw: Optional[str] = None,
                 extra_global: Optional[Json] = None, start_time: Optional[float] = None,
                 buffer_samples: Optional[int] = None,
                 description: Optional[str] = None) -> None:
        datatype = FORMATS.get(datatype, datatype)
        if datatype not in DATATYPES:
            raise ValueError(f"datatype must be one of {', '.join(DATATYPES)}, got {datatype!r}")
        if not (math.isfinite(fs) and fs > 0):
            raise ValueError(f"fs must be a positive finite rate, got {fs!r}")
        base = pathlib.Path(os.fspath(base_path))
        for suffix in (".sigmf-meta", ".sigmf-data"):
            if base.name.endswith(suffix):
                base = base.with_name(base.name[: -len(suffix)])
        self.base = base
        self.data_path = base.with_name(base.name + ".sigmf-data")
        self.meta_path = base.with_name(base.name + ".sigmf-meta")
        self.fs = float(fs)
        self.datatype = datatype
        self._global: Json = {"core:datatype": datatype, "core:sample_rate": self.fs,
                        "core:version": "1.0.0", "core:recorder": "vexmor"}
        if hw:
            self._global["core:hw"] = str(hw)
        if description:
            self._global["core:description"] = str(description)
        self._global.update(extra_global or {})
        self._captures: list[Json] = [{"core:sample_start": 0, "core:frequency": float(centre)}]
        self._annotations: list[Json] = []
        self._start_time = start_time
        self._received = 0         # samples handed to write(), dropped ones included
        self._accepted = 0         # samples queued for the data file
        # (received index, count) of samples never in the file
        self._drops: list[tuple[int, int]] = []
        self._lost = 0
        self._capacity = int(buffer_samples or max(MIN_BUFFER_SAMPLES,
                                                   DEFAULT_BUFFER_SECONDS * self.fs))
        self._queue: collections.deque[npt.NDArray[np.complex64]] = collections.deque()
        self._queued = 0
        self._cond = threading.Condition()
        self._closing = False
        self._closed = False
        self.error: Optional[OSError] = None   # the OSError that stopped the writer, if any
        # Opened here, so that a path that cannot be written fails now; emptied, and the
        # first metadata synced, by the writer: freeing an old recording's blocks or an
        # fsync can take seconds on a busy disk, and the caller is already receiving.
        self._file = os.fdopen(os.open(self.data_path, os.O_WRONLY | os.O_CREAT, 0o666), "wb")
        self._writer = threading.Thread(target=self._drain, args=(self._meta_document(),),
                                        name="vexmor-sigmf-writer", daemon=True)
        self._writer.start()

    # --- what the receiving side calls --------------------------------------------------
    @property
    def samples_written(self) -> int:
        """Samples in the data file once the queue has drained (all accepted ones)."""
        return self._accepted

    @property
    def samples_lost(self) -> int:
        """Samples that never reached the file: reported by the source or dropped here."""
        return self._lost

    def set_start_time(self, seconds: float) -> None:
        """Seconds since the epoch of the first sample (before or after the first write)."""
        self._start_time = float(seconds)

    def write(self, samples: npt.NDArray[np.complex64]) -> None:
        """Queue complex64 samples; a block that does not fit is dropped and counted lost.

        Parameters
        ----------
        samples : numpy.ndarray of complex64
            Copied: the caller may reuse its buffer at once.

        Raises
        ------
        ValueError
            Once the recording is closed.
        """
        n = len(samples)
        if n == 0:
            return
        if self._closed or self._closing:
            raise ValueError("the recording is closed")
        if self._start_time is None:
            self._start_time = time.time() - n / self.fs
        with self._cond:
            fits = self.error is None and self._queued + n <= self._capacity
        if fits:   # one writer of the queue: the room seen above is still there
            block = np.array(samples, np.complex64)   # a copy: the caller reuses its buffer
            with self._cond:
                self._queue.append(block)
                self._queued += n
                self._cond.notify()
            self._accepted += n
        else:
            self._drops.append((self._received, n))
            self._note_loss(self._accepted, n)
        self._received += n

    def lost(self, sample_index: int, count: int) -> None:
        """The source lost ``count`` samples just before ``sample_index``."""
        if count > 0:
            self._note_loss(self.file_index(sample_index), int(count))

    def retune(self, sample_index: int, frequency: float) -> None:
        """A new centre frequency from ``sample_index`` on: a new captures segment."""
        start = self.file_index(sample_index)
        segment = {"core:sample_start": start, "core:frequency": float(frequency)}
        if self._captures[-1]["core:sample_start"] == start:
            self._captures[-1].update(segment)
        else:
            self._captures.append(segment)

    def annotate(self, sample_start: int, sample_count: int, label: str,
                 comment: Optional[str] = None, freq_lower: Optional[float] = None,
                 freq_upper: Optional[float] = None, **extra: Any) -> None:
        """An annotation over ``sample_count`` samples from ``sample_start``."""
        a: Json = {"core:sample_start": self.file_index(sample_start),
             "core:sample_count": int(sample_count), "core:label": str(label)}
        if comment:
            a["core:comment"] = str(comment)
        if freq_lower is not None and freq_upper is not None:
            a["core:freq_lower_edge"] = float(freq_lower)
            a["core:freq_upper_edge"] = float(freq_upper)
        a.update(extra)
        self._annotations.append(a)

    def file_index(self, sample_index: int) -> int:
        """Where the sample handed to ``write`` at ``sample_index`` sits in the data file."""
        index = int(sample_index)
        dropped = sum(min(count, max(0, index - at)) for at, count in self._drops)
        return max(0, index - dropped)

    # --- closing -------------------------------------------------------------------------
    def close(self) -> None:
        """Drain the queue, fsync the data, write the metadata; idempotent.

        Raises
        ------
        OSError
            The error that stopped the writer, or that syncing or writing the
            metadata met.
        """
        if self._closed:
            return
        with self._cond:
            self._closing = True
            self._cond.notify()
        self._writer.join()
        try:
            self._file.flush()
            os.fsync(self._file.fileno())
        except OSError as e:
            self.error = self.error or e
        finally:
            self._file.close()
            self._closed = True
        self._write_meta()
        if self.error is not None:
            raise self.error

    def __enter__(self) -> "SigmfRecorder":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- internals -----------------------------------------------------------------------
    def _note_loss(self, file_index: int, count: int) -> None:
        self._lost += count
        last = self._annotations[-1] if self._annotations else None
        if last is not None and last.get("vexmor:lost") and last["core:sample_start"] == file_index:
            count += last["vexmor:lost"]
            self._annotations.pop()
        self._annotations.append({"core:sample_start": file_index, "core:sample_count": 0,
                                  "core:label": f"overflow: {count} samples lost",
                                  "vexmor:lost": count})

    def _drain(self, first_meta: dict[str, Any]) -> None:
        try:
            self._file.truncate(0)
            write_json_atomically(self.meta_path, first_meta)
        except OSError as e:
            self.error = e
        while True:
            with self._cond:
                while not self._queue and not self._closing:
                    self._cond.wait()
                if not self._queue:
                    return
                block = self._queue.popleft()
            try:
                if self.error is None:
                    self._file.write(to_wire(block, self.datatype).view(np.uint8).data)
            except OSError as e:
                self.error = e
            with self._cond:
                self._queued -= len(block)

    def _write_meta(self) -> None:
        write_json_atomically(self.meta_path, self._meta_document())

    def _meta_document(self) -> dict[str, Any]:
        glob = dict(self._global, **{"vexmor:samples_lost": self._lost})
        glob["core:extensions"] = [{"name": "vexmor", "version": "1.0.0", "optional": True}]
        captures = [dict(c) for c in self._captures]
        when = utc_datetime(self._start_time) if self._start_time is not None else None
        if when:
            captures[0]["core:datetime"] = iso_time(when, microseconds=True)
        annotations = sorted((dict(a) for a in self._annotations),
                             key=lambda a: a["core:sample_start"])
        return {"global": glob, "captures": captures, "annotations": annotations}
