"""The survey table: its columns, Parquet and CSV files, the journal, atomic writes."""
import contextlib
import csv
import fcntl
import hashlib
import io
import json
import os
from collections.abc import Iterator
from types import ModuleType
from typing import IO, Any, Callable, Dict, List, Sequence, Tuple, Union, cast


from .._values import iso_time, parse_time
from ._errors import SurveyError

# A table row (column name -> value), and the records the survey's parts pass
# one another (a capture's metadata, a range's rows, a summary): mixed values.
Record = Dict[str, Any]
PathLike = Union[str, "os.PathLike[str]"]

COLUMNS = (
    ("path", "str"), ("size", "int"), ("mtime_ns", "int"),
    ("format", "str"), ("sample_type", "str"), ("rate_hz", "float"), ("centre_hz", "float"),
    ("start_time", "timestamp"), ("duration_s", "float"), ("samples", "int"),
    ("rbw_hz", "float"), ("floor_dbfs", "float"), ("floor_dbfs_hz", "float"),
    ("occupancy", "float"), ("signals", "signals"), ("carrier_hz", "float"),
    ("thumbnail", "str"), ("error", "str"),
)
BURST_FIELDS = (("sample_start", "int"), ("sample_count", "int"), ("power_dbfs", "float"))
SIGNAL_FIELDS = (
    ("centre_hz", "float"), ("bandwidth_hz", "float"), ("peak_dbfs", "float"),
    ("snr_db", "float"), ("sample_start", "int"), ("sample_count", "int"),
    ("occupied_bw_hz", "float"), ("channel_power_dbfs", "float"), ("max_hold_dbfs", "float"),
    ("duty_cycle", "float"), ("bursts", "bursts"),
)
# The unit of every number in the table, by column or signal/burst field name
# (Parquet keeps it in each field's metadata under b"unit").
UNITS = {
    "size": "B", "mtime_ns": "ns", "rate_hz": "Hz", "centre_hz": "Hz", "duration_s": "s",
    "samples": "samples", "rbw_hz": "Hz", "floor_dbfs": "dBFS", "floor_dbfs_hz": "dBFS/Hz",
    "occupancy": "fraction", "carrier_hz": "Hz", "bandwidth_hz": "Hz", "peak_dbfs": "dBFS",
    "snr_db": "dB", "sample_start": "samples", "sample_count": "samples",
    "occupied_bw_hz": "Hz", "channel_power_dbfs": "dBFS", "max_hold_dbfs": "dBFS",
    "duty_cycle": "fraction", "power_dbfs": "dBFS", "start_time": "UTC",
}
NAMES = tuple(name for name, _ in COLUMNS)


def display_path(path: PathLike) -> str:
    """``path`` as text any table can hold: bytes that are not UTF-8 become ``\\xNN``.

    Paths are handled as the OS gives them (undecodable bytes arrive as lone
    surrogates, which no UTF-8 writer accepts); a row names its capture this way.
    """
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def output_kind(path: PathLike) -> str:
    """"parquet" or "csv" from the output file's extension."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext in (".parquet", ".pq"):
        return "parquet"
    if ext == ".csv":
        return "csv"
    raise SurveyError(f"{path}: the output must end in .parquet or .csv")


def require_pyarrow() -> ModuleType:
    try:
        import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]
        import pyarrow.parquet  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise SurveyError("Parquet output needs pyarrow: pip install 'vexmor[survey]' "
                          "(or write .csv)") from None
    return cast(ModuleType, pyarrow)   # pyarrow ships no type information


def atomic_write(path: PathLike, write: Callable[[IO[bytes]], object],
                 durable: bool = True) -> None:
    """Write a file through ``write(binary file)`` into a temporary name, then rename.

    Readers see the old file or the new one, never a part. An existing file
    keeps its permission bits; ``durable`` flushes the data to disk first.
    """
    path = os.fspath(path)
    try:
        keep_mode = os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        keep_mode = None  # a new file: 0o666 narrowed by the umask
    tmp = f"{path}.tmp-{os.getpid()}-{os.urandom(4).hex()}"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            if durable:
                os.fsync(f.fileno())
        if keep_mode is not None:
            os.chmod(tmp, keep_mode)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def _arrow_fields(pa: ModuleType, fields: Sequence[Tuple[str, str]]) -> List[Any]:
    def arrow_type(kind: str) -> Any:
        if kind == "bursts":
            return pa.list_(pa.struct(_arrow_fields(pa, BURST_FIELDS)))
        if kind == "signals":
            return pa.list_(pa.struct(_arrow_fields(pa, SIGNAL_FIELDS)))
        return {"str": pa.string(), "int": pa.int64(), "float": pa.float64(),
                "timestamp": pa.timestamp("us", tz="UTC")}[kind]

    return [pa.field(name, arrow_type(kind),
                     metadata={"unit": UNITS[name]} if name in UNITS else None)
            for name, kind in fields]


def _arrow_table(rows: Sequence[Record]) -> Any:
    pa = require_pyarrow()
    schema = pa.schema(_arrow_fields(pa, COLUMNS))
    return pa.Table.from_pylist([{n: r.get(n) for n in NAMES} for r in rows], schema=schema)


def _csv_cell(value: Any, kind: str) -> str:
    if value is None:
        return ""
    if kind == "signals":
        return json.dumps(value)
    if kind == "float":
        return repr(float(value))  # round-trips exactly
    if kind == "timestamp":
        return iso_time(value)
    return str(value)


def _from_csv_cell(text: str, kind: str) -> Any:
    if text == "":
        return None
    if kind == "signals":
        return json.loads(text)
    if kind == "int":
        return int(text)
    if kind == "float":
        return float(text)
    if kind == "timestamp":
        return parse_time(text)
    return text


def write_table(path: str, rows: Sequence[Record]) -> None:
    """Write ``rows`` (dicts keyed by NAMES) as Parquet or CSV, atomically."""
    if output_kind(path) == "parquet":
        table = _arrow_table(rows)
        pq = require_pyarrow().parquet
        atomic_write(path, lambda f: pq.write_table(table, f))
        return
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(NAMES)
    for r in rows:
        out.writerow([_csv_cell(r.get(name), kind) for name, kind in COLUMNS])
    atomic_write(path, lambda f: f.write(text.getvalue().encode()))


def read_table(path: PathLike) -> List[Record]:
    """The rows of a table written by ``write_table``.

    Parameters
    ----------
    path : str or os.PathLike
        A ``.parquet`` (or ``.pq``) or ``.csv`` table a survey wrote.

    Returns
    -------
    list of dict
        One dict per capture, keyed by the names in ``COLUMNS`` (empty when the
        file does not exist); ``start_time`` as a UTC datetime, ``signals`` as
        lists of dicts.

    Raises
    ------
    SurveyError
        For another extension, or a Parquet table without pyarrow installed.
    """
    if not os.path.exists(path):
        return []
    if output_kind(path) == "parquet":
        rows: List[Record] = require_pyarrow().parquet.read_table(path).to_pylist()
        return rows
    with open(path, newline="") as f:
        return [{name: _from_csv_cell(r.get(name, ""), kind) for name, kind in COLUMNS}
                for r in csv.DictReader(f)]


@contextlib.contextmanager
def output_lock(out: PathLike) -> Iterator[None]:
    """Hold ``<out>.lock`` while a survey reads and writes ``out`` and its journal.

    A second survey of the same output is refused rather than left to race on
    the journal. The lock file is removed on release; a run that locked a file
    another run had just removed takes the lock again on the new one.
    """
    lock_path = os.fspath(out) + ".lock"
    while True:
        fd = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise SurveyError(f"{display_path(out)}: another survey is writing this table "
                              f"(lock {display_path(lock_path)})") from None
        try:
            current = os.path.samestat(os.fstat(fd), os.stat(lock_path))
        except FileNotFoundError:
            current = False
        if current:
            break
        os.close(fd)
    try:
        yield
    finally:
        os.unlink(lock_path)
        os.close(fd)


class Journal:
    """One file per finished capture beside the output, until the table is written."""

    def __init__(self, out: PathLike) -> None:
        self.folder = os.fspath(out) + ".journal"

    def _entry(self, path: str) -> str:
        return os.path.join(self.folder, hashlib.sha1(os.fsencode(path)).hexdigest() + ".json")

    def record(self, path: str, row: Record) -> None:
        os.makedirs(self.folder, exist_ok=True)
        data = json.dumps(row, default=iso_time).encode()
        atomic_write(self._entry(path), lambda f: f.write(data), durable=False)

    def rows(self) -> List[Record]:
        if not os.path.isdir(self.folder):
            return []
        found: List[Record] = []
        for name in sorted(os.listdir(self.folder)):
            if not name.endswith(".json"):
                continue  # a temporary file left by an interrupted write
            try:
                with open(os.path.join(self.folder, name)) as f:
                    row = json.load(f)
                if not (isinstance(row, dict) and set(NAMES) <= set(row)):
                    continue
                if row["start_time"] is not None:
                    row["start_time"] = parse_time(row["start_time"])
            except (OSError, ValueError, TypeError, AttributeError):
                continue
            found.append(row)
        return found

    def clear(self) -> None:
        if not os.path.isdir(self.folder):
            return
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)
