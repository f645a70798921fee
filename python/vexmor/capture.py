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
import os
import pathlib
import shutil
import tarfile
import tempfile

import numpy as np

READER_TYPES = ("auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8")
UNSIGNED_TYPES = {"cu8": "ci8", "cu16": "ci16", "u8": "i8", "u16": "i16"}
SAMPLE_TYPES = READER_TYPES + tuple(UNSIGNED_TYPES)


class CaptureError(ValueError):
    """The capture cannot be opened or read as asked; the message says why."""


def open_capture(path, sample_type="auto", endian="le"):
    """Open a capture file for reading; returns a :class:`Capture`.

    Parameters: ``path`` a BLUE, SigMF (meta, data, base name or ``.sigmf``
    archive), raw or CSV capture; ``sample_type`` one of ``SAMPLE_TYPES``, used by
    raw and CSV captures (``"cu8"``/``"cu16"`` for unsigned samples); ``endian``
    ``"le"`` or ``"be"`` for raw captures.
    Raises :class:`CaptureError` (a ``ValueError``) naming the path and the reason.

    >>> import tempfile, numpy as np
    >>> path = tempfile.mkdtemp() + "/rtl.cu8"
    >>> np.array([0, 255, 255, 0], np.uint8).tofile(path)
    >>> with open_capture(path, sample_type="cu8") as c:
    ...     c.read(2).tolist()
    [(-1+1j), (1-1j)]
    """
    if sample_type not in SAMPLE_TYPES:
        raise CaptureError(f"sample type must be one of {', '.join(SAMPLE_TYPES)}, "
                           f"got {sample_type!r}")
    p = pathlib.Path(os.fspath(path))
    meta_path, data_path = _sigmf_pair(p)
    if not p.exists() and p.with_name(p.name + ".sigmf").is_file():
        p = p.with_name(p.name + ".sigmf")  # the base name of an archive
    if p.suffix == ".sigmf" and p.is_file():
        return _open_archive(p)
    if meta_path is not None:
        return _open_sigmf(p, meta_path, data_path)
    if not p.exists():
        raise CaptureError(f"{path}: no such file")
    if p.is_dir():
        raise CaptureError(f"{path}: is a directory")
    sidecar = _sidecar(p)
    declared = sidecar.get("global", {}).get("core:datatype")
    if sample_type == "auto" and isinstance(declared, str) and declared[1:2] == "u":
        # the reader ignores a sidecar with unsigned samples: hand it a signed one
        signed, unsigned_type = _signed_datatype(sidecar, p)
        reader = _reader_via_sidecar(p, _with_datatype(sidecar, signed), shown=p)
        return Capture(reader, unsigned_type, meta=sidecar, file_type=reader.file_type)
    unsigned = sample_type in UNSIGNED_TYPES
    reader = _reader(p, UNSIGNED_TYPES.get(sample_type, sample_type), endian)
    if reader.file_type == "csv" and reader.num_samples == 0 and _has_header_line(p):
        reader.close()
        reader = _csv_without_header(p, UNSIGNED_TYPES.get(sample_type, sample_type))
    return Capture(reader, sample_type if unsigned else None, meta=sidecar)


def _sigmf_pair(p):
    """(meta, data) paths when ``p`` names a SigMF recording, else (None, None)."""
    name = p.name
    for suffix in (".sigmf-meta", ".sigmf-data"):
        if name.endswith(suffix):
            base = name[: -len(suffix)]
            return p.with_name(base + ".sigmf-meta"), p.with_name(base + ".sigmf-data")
    if not p.exists() and p.with_name(name + ".sigmf-meta").exists():
        return p.with_name(name + ".sigmf-meta"), p.with_name(name + ".sigmf-data")
    return None, None


def _open_sigmf(p, meta_path, data_path):
    for needed in (meta_path, data_path):
        if not needed.is_file():
            raise CaptureError(f"{p}: no such file: {needed.name}")
    meta = _load_meta(meta_path.read_bytes(), meta_path)
    signed, unsigned = _signed_datatype(meta, meta_path)
    if unsigned is None:
        return Capture(_reader(data_path, "auto", "le", shown=p), None, meta=meta)
    reader = _reader_via_sidecar(data_path, _with_datatype(meta, signed), shown=p)
    return Capture(reader, unsigned, meta=meta, file_type="sigmf")


def _open_archive(p):
    """The first recording of an uncompressed SigMF archive, read in place."""
    try:
        with tarfile.open(p, "r:") as tar:
            members = {m.name: m for m in tar.getmembers() if m.isfile()}
            metas = sorted(n for n in members if n.endswith(".sigmf-meta"))
            pairs = [(members[m], members.get(m[: -len("meta")] + "data")) for m in metas]
            pairs = [(m, d) for m, d in pairs if d is not None]
            if not pairs:
                raise CaptureError(f"{p}: the archive holds no .sigmf-meta/.sigmf-data pair")
            meta_member, data_member = pairs[0]
            meta_bytes = tar.extractfile(meta_member).read()
    except tarfile.ReadError:
        raise CaptureError(f"{p}: not an uncompressed SigMF archive (a tar file)") from None
    meta = _load_meta(meta_bytes, p)
    signed, unsigned = _signed_datatype(meta, p)
    reader = _reader_via_sidecar(p, _with_datatype(meta, signed), shown=p)
    bytes_per_sample = _bytes_per_sample(reader)
    window = (data_member.offset_data // bytes_per_sample, data_member.size // bytes_per_sample)
    return Capture(reader, unsigned, meta=meta, file_type="sigmf", window=window)


def _reader(path, sample_type, endian, shown=None):
    from vexmor.kymo_reader import Reader

    try:
        return Reader(os.fspath(path), sample_type=sample_type, endian=endian)
    except ValueError as e:
        raise CaptureError(f"{shown or path}: {e}") from None


def _reader_via_sidecar(data_path, meta, shown):
    """A Reader on ``data_path`` described by ``meta``, through a private sidecar."""
    folder = tempfile.mkdtemp(prefix="vexmor-")
    try:
        link = os.path.join(folder, "capture")
        os.symlink(os.path.abspath(data_path), link)
        with open(link + ".sigmf-meta", "w") as f:
            json.dump(meta, f)
        return _reader(link, "auto", "le", shown=shown)  # the open file outlives the folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def _csv_without_header(p, sample_type):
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


def _has_header_line(p):
    with open(p, "rb") as f:
        first = f.readline(256).strip()
    if not first:
        return False
    try:
        [float(v) for v in first.split(b",")]
    except ValueError:
        return True
    return False


def _load_meta(raw, shown):
    try:
        meta = json.loads(raw)
    except (ValueError, UnicodeDecodeError) as e:
        raise CaptureError(f"{shown}: the SigMF metadata is not valid JSON ({e})") from None
    if not isinstance(meta, dict) or not isinstance(meta.get("global"), dict):
        raise CaptureError(f"{shown}: the SigMF metadata has no \"global\" object")
    return meta


def _sidecar(p):
    sidecar = p.with_name(p.name + ".sigmf-meta")
    if not sidecar.is_file():
        return {}
    try:
        return _load_meta(sidecar.read_bytes(), sidecar)
    except CaptureError:
        return {}  # the reader ignores a sidecar it cannot parse; so do we


def _signed_datatype(meta, shown):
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


def _with_datatype(meta, datatype):
    return dict(meta, **{"global": dict(meta["global"], **{"core:datatype": datatype})})


def _bytes_per_sample(reader):
    element = {"f32": 4, "f64": 8, "i32": 4, "i16": 2, "i8": 1}[reader.sample_type.lstrip("c")]
    return element * (2 if reader.mode == "complex" else 1)


class Capture:
    """A capture opened by :func:`open_capture`: the Reader interface, plus SigMF text.

    Beyond the ``Reader`` properties and methods it offers ``description`` and
    ``author`` (``""`` when absent) and ``annotations`` (a list of dicts);
    ``close()`` or ``with`` releases the file.
    """

    def __init__(self, reader, unsigned=None, meta=None, file_type=None, window=None):
        self._reader = reader
        self._unsigned = unsigned
        self._meta = meta or {}
        self._file_type = file_type
        self._start, self._count = window or (0, None)
        self._position = 0
        if self._start:
            reader.seek(self._start)

    # what differs from the reader
    @property
    def file_type(self):
        return self._file_type or self._reader.file_type

    @property
    def sample_type(self):
        if self._unsigned is None:
            return self._reader.sample_type
        return self._unsigned

    @property
    def num_samples(self):
        return self._reader.num_samples if self._count is None else self._count

    @property
    def position(self):
        return self._reader.position if self._count is None else self._position

    @property
    def description(self):
        return _text(self._meta.get("global", {}).get("core:description"))

    @property
    def author(self):
        return _text(self._meta.get("global", {}).get("core:author"))

    @property
    def annotations(self):
        found = self._meta.get("annotations")
        return [a for a in found if isinstance(a, dict)] if isinstance(found, list) else []

    def read(self, count=1, out=None):
        """Up to ``count`` samples as complex64; empty at the end of the capture."""
        if self._count is not None:
            count = max(0, min(count, self._count - self._position))
        block = self._reader.read(count, out=out)
        self._position += len(block)
        return self._to_unit_scale(block)

    def read_follow(self, count=1, out=None):
        if self._count is not None:
            raise CaptureError("a SigMF archive is complete: read it, there is nothing to follow")
        return self._to_unit_scale(self._reader.read_follow(count, out=out))

    def seek(self, index):
        if self._count is not None:
            if not 0 <= index <= self._count:
                raise CaptureError(f"seek: index {index} is outside 0..{self._count}")
            self._reader.seek(self._start + index)
            self._position = index
        else:
            self._reader.seek(index)

    def seek_time(self, seconds):
        if self._count is None:
            return self._reader.seek_time(seconds)
        if not (self.fs > 0 and np.isfinite(seconds) and seconds >= 0):
            raise CaptureError("seek_time: no sample rate, or a negative or non-finite time")
        return self.seek(int(np.floor(self.fs * seconds + 0.5)))

    def reset(self):
        self.seek(0)

    def close(self):
        self._reader.close()

    destroy = close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __getattr__(self, name):
        if name.startswith("_"):  # not set up (yet): never ask the reader for our own fields
            raise AttributeError(name)
        return getattr(self._reader, name)

    def __setattr__(self, name, value):  # settable reader properties such as follow_timeout_ms
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            setattr(self._reader, name, value)

    def _to_unit_scale(self, block):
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


def _text(value):
    return value if isinstance(value, str) else ""


def write_sigmf(base, samples, fs, fc, description="", when=None):
    """Write ``samples`` as a cf32_le SigMF recording; returns (meta path, data path)."""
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
            "core:datetime": when.strftime("%Y-%m-%dT%H:%M:%S.%fZ"),
        }],
        "annotations": [],
    }
    meta_path.write_text(json.dumps(meta, indent=2) + "\n")
    return meta_path, data_path
