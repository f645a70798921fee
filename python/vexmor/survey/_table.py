"""The survey table: its columns, Parquet and CSV files, the journal, atomic writes."""
import csv
import hashlib
import io
import json
import os

from ._errors import SurveyError

COLUMNS = (
    ("path", "str"), ("size", "int"), ("mtime_ns", "int"),
    ("format", "str"), ("sample_type", "str"), ("rate_hz", "float"), ("centre_hz", "float"),
    ("start_time", "str"), ("duration_s", "float"), ("samples", "int"), ("rbw_hz", "float"),
    ("floor_dbfs", "float"), ("floor_dbfs_hz", "float"), ("occupancy", "float"),
    ("signals", "signals"), ("carrier_hz", "float"), ("thumbnail", "str"), ("error", "str"),
)
SIGNAL_FIELDS = (
    ("centre_hz", "float"), ("bandwidth_hz", "float"), ("peak_dbfs", "float"),
    ("snr_db", "float"), ("sample_start", "int"), ("sample_count", "int"),
)
NAMES = tuple(name for name, _ in COLUMNS)


def output_kind(path):
    """"parquet" or "csv" from the output file's extension."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext in (".parquet", ".pq"):
        return "parquet"
    if ext == ".csv":
        return "csv"
    raise SurveyError(f"{path}: the output must end in .parquet or .csv")


def require_pyarrow():
    try:
        import pyarrow  # type: ignore[import-untyped, import-not-found, unused-ignore]
        import pyarrow.parquet  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise SurveyError("Parquet output needs pyarrow: pip install 'vexmor[survey]' "
                          "(or write .csv)") from None
    return pyarrow


def atomic_write(path, write, durable=True):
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


def _arrow_table(rows):
    pa = require_pyarrow()
    kinds = {"str": pa.string(), "int": pa.int64(), "float": pa.float64()}
    signal = pa.struct([(name, kinds[kind]) for name, kind in SIGNAL_FIELDS])
    kinds["signals"] = pa.list_(signal)
    schema = pa.schema([(name, kinds[kind]) for name, kind in COLUMNS])
    return pa.Table.from_pylist([{n: r.get(n) for n in NAMES} for r in rows], schema=schema)


def _csv_cell(value, kind):
    if value is None:
        return ""
    if kind == "signals":
        return json.dumps(value)
    if kind == "float":
        return repr(float(value))  # round-trips exactly
    return str(value)


def _from_csv_cell(text, kind):
    if text == "":
        return None
    if kind == "signals":
        return json.loads(text)
    if kind == "int":
        return int(text)
    if kind == "float":
        return float(text)
    return text


def write_table(path, rows):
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


def read_table(path):
    """The rows of a table written by ``write_table`` (a missing file has none)."""
    if not os.path.exists(path):
        return []
    if output_kind(path) == "parquet":
        return require_pyarrow().parquet.read_table(path).to_pylist()
    with open(path, newline="") as f:
        return [{name: _from_csv_cell(r.get(name, ""), kind) for name, kind in COLUMNS}
                for r in csv.DictReader(f)]


class Journal:
    """One file per finished capture beside the output, until the table is written."""

    def __init__(self, out):
        self.folder = os.fspath(out) + ".journal"

    def _entry(self, path):
        return os.path.join(self.folder, hashlib.sha1(path.encode()).hexdigest() + ".json")

    def record(self, row):
        os.makedirs(self.folder, exist_ok=True)
        data = json.dumps(row).encode()
        atomic_write(self._entry(row["path"]), lambda f: f.write(data), durable=False)

    def rows(self):
        if not os.path.isdir(self.folder):
            return []
        found = []
        for name in sorted(os.listdir(self.folder)):
            if not name.endswith(".json"):
                continue  # a temporary file left by an interrupted write
            try:
                with open(os.path.join(self.folder, name)) as f:
                    row = json.load(f)
            except (OSError, ValueError):
                continue
            if isinstance(row, dict) and set(NAMES) <= set(row):
                found.append(row)
        return found

    def clear(self):
        if not os.path.isdir(self.folder):
            return
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)
