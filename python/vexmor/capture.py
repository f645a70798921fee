"""Opening captures as SDR users keep them, and writing small SigMF captures.

``open_capture`` returns a :class:`Capture`: a ``kymo_reader.Reader`` with the
few things the reader alone does not cover made good, behind the reader's own
interface (``read``, ``seek``, ``reset``, ``num_samples``, ``fs``, ``fc``, ``t0``,
``keywords`` ...):

* SigMF recordings named by their ``.sigmf-meta``, ``.sigmf-data`` or base name,
  and ``.sigmf`` archives (an uncompressed tar of a recording);
* unsigned samples, rtl-sdr's ``cu8`` and ``cu16``, as a sample type or a SigMF
  datatype: byte ``b`` reads as ``(b - 127.5) / 127.5``, so 0 and 255 are -1 and +1;
* a CSV capture whose first line is a column header;
* the recording's description, author and annotations (``description``,
  ``author``, ``annotations``).

Captures the reader cannot take directly are opened through a SigMF sidecar
written to a private temporary folder, so every sample type, rate, centre and
start time is still decoded by the reader itself.
"""
import datetime as _dt
import json
import math
import os
import pathlib
import re
import shutil
import tarfile
import tempfile
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import numpy.typing as npt

from ._facts import bytes_per_sample, sample_types
from ._values import iso_time

if TYPE_CHECKING:
    from vexmor.kymo_reader import Reader

PathLike = Union[str, "os.PathLike[str]"]
Meta = dict[str, Any]  # parsed SigMF metadata

READER_TYPES = ("auto",) + sample_types()
UNSIGNED_TYPES = {"cu8": "ci8", "cu16": "ci16", "u8": "i8", "u16": "i16"}
SAMPLE_TYPES = READER_TYPES + tuple(UNSIGNED_TYPES)
MAX_CHANNELS = 65536


# Sample types named by the file's extension, as the tools that write them name them.
EXTENSION_TYPES = {".cu8": "cu8", ".cs8": "ci8", ".cs16": "ci16", ".cf32": "cf32",
                   ".fc32": "cf32", ".cfile": "cf32", ".raw": "cf32"}
# gqrx's recordings: gqrx_YYYYMMDD_HHMMSS_<centre Hz>_<rate S/s>_fc.raw, the time in UTC.
GQRX_NAME = re.compile(r"gqrx_(\d{8})_(\d{6})_(\d+)_(\d+)_fc\.raw")


class CaptureError(ValueError):
    """The capture cannot be opened or read as asked; the message says why."""


def open_capture(path: PathLike, sample_type: str = "auto", endian: str = "le", *,
                 fs: Optional[float] = None, fc: Optional[float] = None, channel: int = 0,
                 recording: Optional[str] = None) -> "Capture":
    """Open a capture file for reading; returns a :class:`Capture`.

    Parameters
    ----------
    path : str or os.PathLike
        A BLUE, SigMF (meta, data, base name or ``.sigmf`` archive), raw or CSV
        capture.
    sample_type : str
        One of ``SAMPLE_TYPES``, used by raw and CSV captures (``"cu8"``/``"cu16"``
        for unsigned samples); when ``"auto"`` it comes from a sidecar, else from
        the extension (``EXTENSION_TYPES``).
    endian : str
        ``"le"`` or ``"be"``, for raw captures.
    fs, fc : float, optional
        Replace the declared sample rate and centre (Hz), each only itself (a
        gqrx file name declares both for a raw capture).
    channel : int
        Picks one channel of a multi-channel SigMF recording.
    recording : str, optional
        Names the recording of an archive that holds several.

    Returns
    -------
    Capture
        Open at the first sample; close it, or use ``with``.

    Raises
    ------
    CaptureError
        (a ``ValueError``) naming the path and the reason.

    Examples
    --------
    >>> import tempfile, numpy as np
    >>> path = tempfile.mkdtemp() + "/rtl.cu8"
    >>> np.array([0, 255, 255, 0], np.uint8).tofile(path)
    >>> with open_capture(path, fs=2.4e6) as c:
    ...     c.read(2).tolist(), c.fs, c.fs_source
    ([(-1+1j), (1-1j)], 2400000.0, 'given')
    """
    if sample_type not in SAMPLE_TYPES:
        raise CaptureError(f"sample type must be one of {', '.join(SAMPLE_TYPES)}, "
                           f"got {sample_type!r}")
    if endian not in ("le", "be"):
        raise CaptureError(f"endian must be \"le\" or \"be\", got {endian!r}")
    for name, value, positive in (("fs", fs, True), ("fc", fc, False)):
        if value is not None and not (math.isfinite(value) and (value > 0 or not positive)):
            raise CaptureError(f"{name} must be a {'positive ' if positive else ''}finite "
                               f"number of Hz, got {value!r}")
    if isinstance(channel, bool) or not isinstance(channel, int) or channel < 0:
        raise CaptureError(f"channel must be a whole number from 0, got {channel!r}")
    capture = _open(pathlib.Path(os.fspath(path)), sample_type, endian, channel, recording)
    capture._given(fs, fc)
    capture._channel = channel
    return capture


def _open(p: pathlib.Path, sample_type: str, endian: str, channel: int,
          recording: Optional[str]) -> "Capture":
    meta_path, data_path = _sigmf_pair(p)
    if not p.exists() and p.with_name(p.name + ".sigmf").is_file():
        p = p.with_name(p.name + ".sigmf")  # the base name of an archive
    if p.suffix == ".sigmf" and p.is_file():
        return _open_archive(p, channel, recording)
    if recording is not None:
        raise CaptureError(f"{p}: not a SigMF archive; a recording is chosen only in an archive")
    if meta_path is not None and data_path is not None:
        return _open_sigmf(p, meta_path, data_path, channel)
    if not p.exists():
        raise CaptureError(f"{p}: no such file")
    if p.is_dir():
        raise CaptureError(f"{p}: is a directory")
    sidecar = _sidecar(p)
    declared = sidecar.get("global", {}).get("core:datatype")
    if sidecar:
        _check_layout(sidecar, p, channel)
    elif channel:
        raise CaptureError(f"{p}: channel {channel} asked for, the capture has one channel (0)")
    if sample_type == "auto" and not sidecar:
        sample_type = EXTENSION_TYPES.get(p.suffix.lower(), "auto")
    if sidecar and isinstance(declared, str) and (
            declared[1:2] == "u" or sample_type in UNSIGNED_TYPES):
        # the reader ignores a sidecar with unsigned samples: hand it a signed one
        wanted = declared if sample_type == "auto" else _datatype(sample_type, endian)
        signed, unsigned_type = _signed_datatype(_with_datatype(sidecar, wanted), p)
        reader = _reader_via_sidecar(p, _with_datatype(sidecar, signed), shown=p, channel=channel)
        return Capture(reader, unsigned_type, meta=sidecar, file_type=reader.file_type,
                       data=(p, _header_bytes(sidecar)))
    unsigned = sample_type in UNSIGNED_TYPES
    reader = _reader(p, UNSIGNED_TYPES.get(sample_type, sample_type), endian, channel=channel)
    if reader.file_type == "csv" and reader.num_samples == 0 and _has_header_line(p):
        reader.close()
        reader = _csv_without_header(p, UNSIGNED_TYPES.get(sample_type, sample_type))
    named = GQRX_NAME.fullmatch(p.name) if reader.file_type == "raw" else None
    return Capture(reader, sample_type if unsigned else None, meta=sidecar,
                   from_name=_gqrx_facts(named) if named else None,
                   data=(p, _header_bytes(sidecar)))


def _gqrx_facts(match: "re.Match[str]") -> dict[str, Optional[float]]:
    day, time_of_day, centre, rate = match.groups()
    try:
        when = _dt.datetime.strptime(day + time_of_day, "%Y%m%d%H%M%S")
    except ValueError:
        when = None
    t0 = when.replace(tzinfo=_dt.timezone.utc).timestamp() if when else None
    return {"fs": float(rate) if int(rate) > 0 else None, "fc": float(centre), "t0": t0}


def _datatype(sample_type: str, endian: str) -> str:
    """The SigMF datatype of one of ``SAMPLE_TYPES`` ("ci16", "be" -> "ci16_be")."""
    kind = "c" if sample_type.startswith("c") else "r"
    element = sample_type.lstrip("c")
    return f"{kind}{element}" + ("" if element.endswith("8") else f"_{endian}")


def _sigmf_pair(p: pathlib.Path) -> tuple[Optional[pathlib.Path], Optional[pathlib.Path]]:
    """(meta, data) paths when ``p`` names a SigMF recording, else (None, None)."""
    name = p.name
    for suffix in (".sigmf-meta", ".sigmf-data"):
        if name.endswith(suffix):
            base = name[: -len(suffix)]
            return p.with_name(base + ".sigmf-meta"), p.with_name(base + ".sigmf-data")
    if not p.exists() and p.with_name(name + ".sigmf-meta").exists():
        return p.with_name(name + ".sigmf-meta"), p.with_name(name + ".sigmf-data")
    return None, None


def _open_sigmf(p: pathlib.Path, meta_path: pathlib.Path, data_path: pathlib.Path,
                channel: int) -> "Capture":
    for needed in (meta_path, data_path):
        if not needed.is_file():
            raise CaptureError(f"{p}: no such file: {needed.name}")
    meta = _load_meta(meta_path.read_bytes(), meta_path)
    _check_layout(meta, p, channel)
    signed, unsigned = _signed_datatype(meta, meta_path)
    data = (data_path, _header_bytes(meta))
    if unsigned is None:
        return Capture(_reader(data_path, "auto", "le", shown=p, channel=channel), None,
                       meta=meta, data=data)
    reader = _reader_via_sidecar(data_path, _with_datatype(meta, signed), shown=p,
                                 channel=channel)
    return Capture(reader, unsigned, meta=meta, file_type="sigmf", data=data)


def _header_bytes(meta: Meta) -> int:
    captures = meta.get("captures")
    first = captures[0] if isinstance(captures, list) and captures else None
    value = first.get("core:header_bytes", 0) if isinstance(first, dict) else 0
    return value if _layout_count(value) else 0


def _layout_count(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= 2**53


def _check_layout(meta: Meta, shown: pathlib.Path, channel: int) -> None:
    """Refuse what the reader would read wrongly: a bad layout count, headers
    inside the data, a channel the recording does not have."""
    g = meta["global"]
    for key in ("core:num_channels", "core:trailing_bytes"):
        if key in g and not _layout_count(g[key]):
            raise CaptureError(f"{shown}: {key} must be a whole number, got {g[key]!r}")
    captures = meta.get("captures")
    for i, segment in enumerate(captures if isinstance(captures, list) else []):
        value = segment.get("core:header_bytes", 0) if isinstance(segment, dict) else 0
        if not _layout_count(value):
            raise CaptureError(f"{shown}: core:header_bytes must be a whole number, got {value!r}")
        if i > 0 and value:
            raise CaptureError(f"{shown}: capture segment {i} has {value} header bytes inside "
                               "the data; only the first segment's header is supported")
    channels = g.get("core:num_channels", 1)
    if not 1 <= channels <= MAX_CHANNELS:
        raise CaptureError(f"{shown}: core:num_channels must be 1 .. {MAX_CHANNELS}, "
                           f"got {channels}")
    if channel >= channels:
        raise CaptureError(f"{shown}: channel {channel} asked for, the recording has "
                           f"{channels} channel{'s' if channels > 1 else ''} "
                           f"(0 .. {channels - 1}; choose with --channel)")


def _open_archive(p: pathlib.Path, channel: int, recording: Optional[str]) -> "Capture":
    """One recording of an uncompressed SigMF archive, read in place."""
    try:
        with tarfile.open(p, "r:") as tar:
            members = {m.name: m for m in tar.getmembers() if m.isfile()}
            metas = sorted(n for n in members if n.endswith(".sigmf-meta"))
            pairs: dict[str, tuple[tarfile.TarInfo, tarfile.TarInfo]] = {}
            for m in metas:
                data = members.get(m[: -len("meta")] + "data")
                if data is not None:
                    pairs[m[: -len(".sigmf-meta")]] = (members[m], data)
            if not pairs:
                raise CaptureError(f"{p}: the archive holds no .sigmf-meta/.sigmf-data pair")
            name = _choose_recording(p, sorted(pairs), recording)
            meta_member, data_member = pairs[name]
            extracted = tar.extractfile(meta_member)  # a regular file: never None
            meta_bytes = extracted.read() if extracted is not None else b""
    except (tarfile.ReadError, EOFError) as e:
        if _starts_as_tar(p):
            raise CaptureError(f"{p}: the archive is truncated ({e})") from None
        raise CaptureError(f"{p}: not an uncompressed SigMF archive (a tar file)") from None
    size = p.stat().st_size
    end = data_member.offset_data + data_member.size
    if end > size:
        raise CaptureError(f"{p}: the archive is truncated: {data_member.name} ends at byte "
                           f"{end}, the file at {size}")
    meta = _load_meta(meta_bytes, p)
    _check_layout(meta, p, channel)
    signed, unsigned = _signed_datatype(meta, p)
    found = meta.get("captures")
    captures = found if isinstance(found, list) else []
    first = dict(captures[0]) if captures and isinstance(captures[0], dict) else {}
    first["core:header_bytes"] = data_member.offset_data + first.get("core:header_bytes", 0)
    placed = _with_datatype(meta, signed)
    placed["global"]["core:trailing_bytes"] = (size - end) + meta["global"].get(
        "core:trailing_bytes", 0)
    placed["captures"] = [first] + captures[1:]
    reader = _reader_via_sidecar(p, placed, shown=p, channel=channel)
    return Capture(reader, unsigned, meta=meta, file_type="sigmf",
                   data=(p, first["core:header_bytes"]))


def _starts_as_tar(p: pathlib.Path) -> bool:
    """Whether the file begins with a whole, valid tar header."""
    with open(p, "rb") as f:
        head = f.read(tarfile.BLOCKSIZE)
    try:
        tarfile.TarInfo.frombuf(head, "utf-8", "surrogateescape")
    except tarfile.HeaderError:
        return False
    return True


def _choose_recording(p: pathlib.Path, names: list[str], recording: Optional[str]) -> str:
    def short(name: str) -> str:
        return name.rsplit("/", 1)[-1]

    if recording is not None:
        chosen = [n for n in names if recording in (n, short(n))]
        if len(chosen) != 1:
            raise CaptureError(f"{p}: no recording {recording!r} in the archive; it holds "
                               + ", ".join(short(n) for n in names))
        return chosen[0]
    if len(names) > 1:
        raise CaptureError(f"{p}: the archive holds {len(names)} recordings ("
                           + ", ".join(short(n) for n in names)
                           + "): choose one with --recording NAME")
    return names[0]


def _reader(path: PathLike, sample_type: str, endian: str, shown: Optional[PathLike] = None,
            channel: int = 0) -> "Reader":
    from vexmor.kymo_reader import Reader

    try:
        return Reader(os.fspath(path), sample_type=sample_type, endian=endian, channel=channel)
    except ValueError as e:
        raise CaptureError(f"{shown or path}: {e}") from None


def _reader_via_sidecar(data_path: PathLike, meta: Meta, shown: PathLike,
                        channel: int = 0) -> "Reader":
    """A Reader on ``data_path`` described by ``meta``, through a private sidecar."""
    folder = tempfile.mkdtemp(prefix="vexmor-")
    try:
        link = os.path.join(folder, "capture")
        os.symlink(os.path.abspath(data_path), link)
        with open(link + ".sigmf-meta", "w") as f:
            json.dump(meta, f)
        # the open file outlives the folder
        return _reader(link, "auto", "le", shown=shown, channel=channel)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _csv_without_header(p: pathlib.Path, sample_type: str) -> "Reader":
    """A Reader on a copy of a CSV capture without its header line."""
    folder = tempfile.mkdtemp(prefix="vexmor-")
    try:
        copy = os.path.join(folder, "capture.csv")
        with open(p, "rb") as src, open(copy, "wb") as dst:
            src.readline()
            shutil.copyfileobj(src, dst)
        sidecar = p.with_name(p.name + ".sigmf-meta")
        if sidecar.is_file():
            shutil.copy(sidecar, copy + ".sigmf-meta")
        return _reader(copy, sample_type, "le", shown=p)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _has_header_line(p: pathlib.Path) -> bool:
    with open(p, "rb") as f:
        first = f.readline(256).strip()
    if not first:
        return False
    try:
        [float(v) for v in first.split(b",")]
    except ValueError:
        return True
    return False


def _load_meta(raw: bytes, shown: PathLike) -> Meta:
    try:
        meta = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise CaptureError(f"{shown}: the SigMF metadata is not valid JSON ({e})") from None
    if not isinstance(meta, dict) or not isinstance(meta.get("global"), dict):
        raise CaptureError(f"{shown}: the SigMF metadata has no \"global\" object")
    return meta


def _sidecar(p: pathlib.Path) -> Meta:
    sidecar = p.with_name(p.name + ".sigmf-meta")
    if not sidecar.is_file():
        return {}
    try:
        return _load_meta(sidecar.read_bytes(), sidecar)
    except CaptureError:
        return {}  # the reader ignores a sidecar it cannot parse; so do we


def _signed_datatype(meta: Meta, shown: PathLike) -> tuple[str, Optional[str]]:
    """(datatype the reader takes, unsigned sample type or None) for a SigMF datatype."""
    datatype = meta["global"].get("core:datatype")
    if not isinstance(datatype, str):
        raise CaptureError(f"{shown}: the SigMF metadata has no core:datatype")
    for width in ("u16", "u8"):
        if datatype[1:].startswith(width) and datatype[:1] in ("c", "r"):
            unsigned = ("c" if datatype[0] == "c" else "") + width
            return datatype.replace("u", "i", 1), unsigned
    if datatype[1:].startswith("u"):
        raise CaptureError(f"{shown}: SigMF datatype {datatype!r} is not supported "
                           "(unsigned samples are read as cu8, cu16, ru8 or ru16)")
    return datatype, None


def _with_datatype(meta: Meta, datatype: str) -> Meta:
    return dict(meta, **{"global": dict(meta["global"], **{"core:datatype": datatype})})


class Capture:
    """A capture opened by :func:`open_capture`: the Reader interface, plus SigMF text.

    Beyond the ``Reader`` properties and methods it offers ``description`` and
    ``author`` (``""`` when absent), ``annotations`` (a list of dicts),
    ``num_channels`` and ``channel``; ``fs``, ``fc`` and ``t0`` include what the
    caller gave or a gqrx file name declared (their ``*_source`` is then "given"
    or "file name"); ``close()`` or ``with`` releases the file.
    """

    def __init__(self, reader: "Reader", unsigned: Optional[str] = None,
                 meta: Optional[Meta] = None, file_type: Optional[str] = None,
                 from_name: Optional[dict[str, Optional[float]]] = None,
                 data: Optional[tuple[pathlib.Path, int]] = None) -> None:
        self._reader = reader
        self._data = data
        self._channel = 0
        self._unsigned = unsigned
        self._meta = meta or {}
        self._file_type = file_type
        # name -> (value, source) replacing the reader's
        self._facts: dict[str, tuple[Any, str]] = {}
        for name, value in (from_name or {}).items():
            if value is not None and getattr(reader, name + "_source") == "none":
                self._facts[name] = (value, "file name")

    def _given(self, fs: Optional[float], fc: Optional[float]) -> None:
        for name, value in (("fs", fs), ("fc", fc)):
            if value is not None:
                self._facts[name] = (float(value), "given")

    # what differs from the reader
    @property
    def file_type(self) -> str:
        return self._file_type or self._reader.file_type

    @property
    def sample_type(self) -> str:
        if self._unsigned is None:
            return self._reader.sample_type
        return self._unsigned

    def _fact(self, name: str) -> Any:
        return self._facts[name][0] if name in self._facts else getattr(self._reader, name)

    def _source(self, name: str) -> Any:
        return self._facts[name][1] if name in self._facts else getattr(self._reader,
                                                                         name + "_source")

    fs = property(lambda self: self._fact("fs"))
    fc = property(lambda self: self._fact("fc"))
    t0 = property(lambda self: self._fact("t0"))
    fs_source = property(lambda self: self._source("fs"))
    fc_source = property(lambda self: self._source("fc"))
    t0_source = property(lambda self: self._source("t0"))

    @property
    def num_channels(self) -> int:
        value = self._meta.get("global", {}).get("core:num_channels", 1)
        return value if _layout_count(value) and value >= 1 else 1

    @property
    def channel(self) -> int:
        return self._channel

    def payload(self) -> Optional[tuple[pathlib.Path, int, int]]:
        """(file holding the samples, byte offset of the first, bytes per sample of all
        channels), for counting the samples on disk without the reader; None for CSV."""
        if self._data is None or self._reader.file_type == "csv":
            return None
        path, start = self._data
        if self._reader.file_type == "blue":
            header = self._reader.header
            if header.get("detached"):
                path, start = path.with_suffix(".det"), 0
            else:
                start = int(header.get("data_start", 512))
        return path, start, bytes_per_sample(self._reader.sample_type) * self.num_channels

    @property
    def description(self) -> str:
        return _text(self._meta.get("global", {}).get("core:description"))

    @property
    def author(self) -> str:
        return _text(self._meta.get("global", {}).get("core:author"))

    @property
    def annotations(self) -> list[dict[str, Any]]:
        found = self._meta.get("annotations")
        return [a for a in found if isinstance(a, dict)] if isinstance(found, list) else []

    def read(self, count: int = 1,
             out: Optional[npt.NDArray[np.complex64]] = None) -> npt.NDArray[np.complex64]:
        """Up to ``count`` samples as complex64; empty at the end of the capture.

        Parameters
        ----------
        count : int
        out : numpy.ndarray of complex64, optional
            At least ``count`` elements; the result is a view of its start.

        Returns
        -------
        numpy.ndarray of complex64
            Unit scale (unsigned samples as their own values, see the module).

        Raises
        ------
        RuntimeError
            "destroyed" once the capture is closed.
        """
        return self._to_unit_scale(self._reader.read(count, out=out))

    def read_follow(self, count: int = 1,
                    out: Optional[npt.NDArray[np.complex64]] = None) -> npt.NDArray[np.complex64]:
        return self._to_unit_scale(self._reader.read_follow(count, out=out))

    def seek_time(self, seconds: float) -> None:
        if "fs" not in self._facts:
            self._reader.seek_time(seconds)
            return
        if not (math.isfinite(seconds) and seconds >= 0):
            raise CaptureError(f"seek_time: {seconds!r} s is negative or not finite")
        self._reader.seek(int(math.floor(self.fs * seconds + 0.5)))

    def close(self) -> None:
        self._reader.close()

    destroy = close

    def __enter__(self) -> "Capture":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):  # not set up (yet): never ask the reader for our own fields
            raise AttributeError(name)
        return getattr(self._reader, name)

    # settable reader properties such as follow_timeout_ms
    def __setattr__(self, name: str, value: Any) -> None:
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._reader, name, value)

    def _to_unit_scale(self, block: npt.NDArray[np.complex64]) -> npt.NDArray[np.complex64]:
        """Signed reads of unsigned samples back to their own values, in place."""
        if self._unsigned is None or len(block) == 0:
            return block
        bits = 8 if self._unsigned.endswith("8") else 16
        parts = block.view(np.float32).reshape(-1, 2)
        columns = parts if self._unsigned.startswith("c") else parts[:, :1]
        half = 2.0 ** (bits - 1)
        as_signed = np.rint(columns * half).astype(np.int32)
        unsigned = np.where(as_signed < 0, as_signed + 2 * half, as_signed)
        columns[...] = (unsigned - (half - 0.5)) / (half - 0.5)
        return block


def _text(value: object) -> str:
    return value if isinstance(value, str) else ""


def write_sigmf(base: PathLike, samples: npt.ArrayLike, fs: float, fc: float,
                description: str = "", when: Optional[_dt.datetime] = None
                ) -> tuple[pathlib.Path, pathlib.Path]:
    """Write ``samples`` as a cf32_le SigMF recording; returns (meta path, data path).

    Parameters
    ----------
    base : str or os.PathLike
        The recording's path; its extension, if any, is replaced by
        ``.sigmf-meta`` and ``.sigmf-data``.
    samples : array_like of complex
        Written as little-endian complex64.
    fs, fc : float
        Sample rate and centre frequency (Hz) for the metadata.
    description : str
        ``core:description``.
    when : datetime.datetime, optional
        The UTC time of the first sample (default: now).

    Returns
    -------
    tuple of pathlib.Path
        (metadata path, data path).

    Raises
    ------
    OSError
        When a file cannot be written.
    """
    base = pathlib.Path(base)
    data_path = base.with_suffix(".sigmf-data")
    meta_path = base.with_suffix(".sigmf-meta")
    np.asarray(samples, "<c8").tofile(data_path)
    when = when or _dt.datetime.now(_dt.timezone.utc)
    meta = {
        "global": {
            "core:datatype": "cf32_le",
            "core:sample_rate": float(fs),
            "core:version": "1.0.0",
            "core:description": description,
            "core:recorder": "vexmor",
        },
        "captures": [{
            "core:sample_start": 0,
            "core:frequency": float(fc),
            "core:datetime": iso_time(when, microseconds=True),
        }],
        "annotations": [],
    }
    meta_path.write_text(json.dumps(meta, indent=2) + "\n")
    return meta_path, data_path
