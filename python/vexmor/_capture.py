"""Capture helpers for the command line: open with clear errors, write SigMF, stream blocks."""
import datetime as _dt
import json
import os
import pathlib
import sys

import numpy as np


class CliError(Exception):
    """A problem with the user's input: reported in one line, exit status 2."""


def open_capture(path, sample_type="auto"):
    """A Reader for ``path``, or CliError with a one-line reason."""
    from vexmor.kymo_reader import Reader

    p = pathlib.Path(path)
    if p.suffix == ".sigmf-meta":  # SigMF captures open through their data file
        p = p.with_suffix(".sigmf-data")
    if not p.exists():
        raise CliError(f"{path}: no such file")
    if p.is_dir():
        raise CliError(f"{path}: is a directory")
    try:
        return Reader(os.fspath(p), sample_type=sample_type)
    except ValueError as e:
        raise CliError(f"{path}: {e}") from None


def require_rate(reader, fs_override, path):
    """The sample rate: the caller's override, else what the capture declares."""
    fs = fs_override if fs_override is not None else reader.fs
    if not fs or fs <= 0 or not np.isfinite(fs):
        raise CliError(f"{path}: the capture declares no sample rate; pass --fs")
    return float(fs)


def blocks(reader, size=65536):
    """Successive blocks of the capture until it is exhausted, reusing one buffer."""
    buf = np.empty(size, np.complex64)
    while True:
        block = reader.read(size, out=buf)
        if len(block) == 0:
            return
        yield block


def progress(total, desc):
    """A tqdm bar on stderr when stderr is a terminal and tqdm is installed, else None."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]
    except ImportError:
        return None
    return tqdm(total=total, unit="S", unit_scale=True, desc=desc, file=sys.stderr, leave=False)


def write_sigmf(base, samples, fs, fc, description="", when=None):
    """Write ``samples`` as a cf32_le SigMF capture; returns (meta path, data path)."""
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


def iso_time(t0):
    """ISO 8601 UTC text for seconds since the epoch."""
    return _dt.datetime.fromtimestamp(t0, _dt.timezone.utc).isoformat().replace("+00:00", "Z")
