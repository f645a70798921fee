"""What a page may take away: a time x band piece of the capture as a new SigMF
recording (mixed to baseband, filtered and decimated to the band), or the trace as CSV.

The server chooses every name, inside the export directory it was given; a file
is written under a temporary name and then linked to its final one, which fails
rather than replaces, so nothing is ever overwritten and no half-written file
carries a final name.
"""
from __future__ import annotations

import json
import math
import os
import pathlib
import tempfile
from typing import IO, Any, Callable, Optional

import numpy as np
import numpy.typing as npt

from vexmor._values import iso_time, utc_datetime
from vexmor.filter import design_lowpass
from vexmor.kymo_reader import Reader

MAX_SLICE_SAMPLES = 1 << 27    # input samples one export may read (1 GiB of cf32)
BLOCK = 1 << 18
GUARD = 1.25                   # output rate over band width
ATTEN_DB = 70.0


class ExportError(ValueError):
    """An export the server refused; the text is shown on the page."""


Writer = Callable[[IO[bytes]], Any]


def _claim(directory: pathlib.Path, stem: str,
           suffixes: list[str]) -> tuple[int, list[pathlib.Path]]:
    """Links temporary files to the first free numbered names; returns the final names."""
    for number in range(1, 10000):
        finals = [directory / f"{stem}-{number:03d}{suffix}" for suffix in suffixes]
        if any(f.exists() for f in finals):
            continue
        return number, finals
    raise ExportError("the export directory holds 9999 exports of this capture already")


def _publish(directory: pathlib.Path, stem: str, contents: dict[str, Writer]) -> list[str]:
    """Writes {suffix: bytes-writer} atomically under the next free number; returns names."""
    suffixes = list(contents)
    temps = []
    try:
        for suffix in suffixes:
            fd, name = tempfile.mkstemp(prefix=f".{stem}-", suffix=suffix + ".part",
                                        dir=directory)
            temps.append(pathlib.Path(name))
            with os.fdopen(fd, "wb") as f:
                contents[suffix](f)
                f.flush()
                os.fsync(f.fileno())
        while True:
            _, finals = _claim(directory, stem, suffixes)
            linked = []
            try:
                for tmp, final in zip(temps, finals):
                    os.link(tmp, final)        # fails, never replaces, if the name appeared
                    linked.append(final)
            except FileExistsError:
                for final in linked:
                    final.unlink()
                continue
            return [f.name for f in finals]
    finally:
        for tmp in temps:
            tmp.unlink(missing_ok=True)


def _start_time(t0: Optional[float], start_s: float) -> dict[str, str]:
    """The slice's "core:datetime" entry: none when the capture has no start or no
    calendar date has it."""
    when = utc_datetime(t0 + start_s) if t0 is not None else None
    return {"core:datetime": iso_time(when, microseconds=True)} if when else {}


def slice_to_sigmf(path: pathlib.Path, info: dict[str, Any], directory: pathlib.Path,
                   start_s: float, end_s: float, low_hz: float, high_hz: float) -> list[str]:
    """Exports samples [start_s, end_s) of the band [low_hz, high_hz] as SigMF.

    Parameters
    ----------
    path : pathlib.Path
        The capture file.
    info : dict
        The session's description of the capture (``fs``, ``fc``, ``t0``, ``name``).
    directory : pathlib.Path
        The export directory.
    start_s, end_s : float
        The piece's times in the capture, s.
    low_hz, high_hz : float
        Its band, Hz (cut to the capture's).

    Returns
    -------
    list of str
        The names written, meta first.

    Raises
    ------
    ExportError
        An empty or too long selection, or a band outside the capture.
    """
    fs, fc = info["fs"], info["fc"]
    lo, hi = max(low_hz, fc - fs / 2), min(high_hz, fc + fs / 2)
    if not hi > lo:
        raise ExportError("the selected band lies outside the capture")
    first, last = int(math.floor(start_s * fs)), int(math.ceil(end_s * fs))
    width = hi - lo
    centre = (lo + hi) / 2
    decim = max(1, int(fs / (GUARD * width)))
    rate = fs / decim
    with Reader(str(path)) as reader:
        total = reader.num_samples
        first, last = max(0, first), min(last, total)
        if last <= first:
            raise ExportError("the selection holds no samples")
        if last - first > MAX_SLICE_SAMPLES:
            raise ExportError(f"a slice may hold at most {MAX_SLICE_SAMPLES} samples; "
                              "select a shorter time")

        def mixed(a: int, b: int) -> npt.NDArray[np.complex64]:
            """Samples a..b-1 of the capture moved down by the band's centre; zeros beyond it
            (the filter reaches past the selection into the capture around it)."""
            out = np.zeros(b - a, np.complex64)
            lo_i, hi_i = max(a, 0), min(b, total)
            if hi_i > lo_i:
                reader.seek(lo_i)
                x = reader.read(hi_i - lo_i)
                turn = np.exp(-2j * np.pi * ((centre - fc) / fs) * np.arange(lo_i, lo_i + len(x)))
                out[lo_i - a:lo_i - a + len(x)] = x * turn
            return out

        count = (last - first + decim - 1) // decim
        if decim == 1:
            out = mixed(first, last)
        else:
            # each output is the lowpass over the input around it: taps are symmetric, so
            # output k is taps . input[k*decim - half ... k*decim + half]
            edge = width / fs
            stop = min(0.999, (2 * rate - width) / fs)
            taps = design_lowpass(edge, max(stop, edge * 1.05), ATTEN_DB).astype(np.float64)
            half = (len(taps) - 1) // 2
            batch = max(1, min(BLOCK // decim + 1, (1 << 22) // len(taps)))
            out = np.empty(count, np.complex64)
            for k0 in range(0, count, batch):
                k1 = min(count, k0 + batch)
                a = first + k0 * decim - half
                seg = mixed(a, first + (k1 - 1) * decim + half + 1)
                windows = np.lib.stride_tricks.sliding_window_view(seg, len(taps))[::decim]
                out[k0:k1] = windows @ taps
    meta = {
        "global": {"core:datatype": "cf32_le", "core:sample_rate": rate, "core:version": "1.0.0",
                   "core:recorder": "vexmor view",
                   "core:description": f"{info['name']}: {start_s:.6f} s to {end_s:.6f} s, "
                                       f"{lo:.6f} Hz to {hi:.6f} Hz"},
        "captures": [dict({"core:sample_start": 0, "core:frequency": centre},
                          **_start_time(info.get("t0"), first / fs))],
        "annotations": [{"core:sample_start": 0, "core:sample_count": int(len(out)),
                         "core:freq_lower_edge": lo, "core:freq_upper_edge": hi,
                         "core:label": "selection",
                         "core:comment": f"samples {first} to {last} of {info['name']}"}],
    }
    stem = pathlib.Path(info["name"]).name.split(".")[0] + "-slice"
    # the data file is linked before its meta, so a recording is never seen half-made
    names = _publish(directory, stem, {
        ".sigmf-data": lambda f: f.write(out.astype("<c8").tobytes()),
        ".sigmf-meta": lambda f: f.write((json.dumps(meta, indent=2) + "\n").encode()),
    })
    return names[::-1]


def trace_to_csv(info: dict[str, Any], directory: pathlib.Path, first_hz: float,
                 step_hz: float, average_db: npt.NDArray[np.float32],
                 peak_db: npt.NDArray[np.float32], time_s: float) -> list[str]:
    """The last row shown as CSV: frequency, average and peak level.

    Parameters
    ----------
    info : dict
        The session's description of the capture (its ``name``).
    directory : pathlib.Path
        The export directory.
    first_hz, step_hz : float
        Frequency of the first bin and the bin step, Hz.
    average_db, peak_db : numpy.ndarray
        The row's levels, dBFS.
    time_s : float
        The row's end in the capture, s.

    Returns
    -------
    list of str
        The name written.
    """
    freqs = first_hz + step_hz * np.arange(len(average_db))
    lines = [f"# {info['name']} at {time_s:.6f} s", "frequency_hz,average_dbfs,peak_dbfs"]
    lines += [f"{f:.3f},{a:.3f},{p:.3f}" for f, a, p in zip(freqs, average_db, peak_db)]
    stem = pathlib.Path(info["name"]).name.split(".")[0] + "-trace"
    text = ("\n".join(lines) + "\n").encode()
    return _publish(directory, stem, {".csv": lambda f: f.write(text)})
