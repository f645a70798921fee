"""What the screen shows about the capture besides its samples: rates, length, annotations."""
import os
import pathlib
from typing import Any, Optional, Union

from vexmor._values import finite
from vexmor.capture import Capture

# (file holding the samples, offset of the first one, bytes per sample)
Layout = Optional[tuple[pathlib.Path, int, int]]

MAX_ANNOTATIONS = 2000
MAX_LABEL = 200


def payload_layout(capture: Capture) -> Layout:
    """(file holding the samples, offset of the first one, bytes per sample): fixed at open.

    Parameters
    ----------
    capture : vexmor.capture.Capture
        What ``open_capture`` returned.

    Returns
    -------
    tuple or None
        None for a CSV capture, whose rows have no fixed size.
    """
    return capture.payload()


def samples_on_disk(layout: Layout) -> int:
    """Whole samples in the payload now (grows while a writer appends); needs no Reader.

    Parameters
    ----------
    layout : tuple or None
        What :func:`payload_layout` gave.

    Returns
    -------
    int
        0 when the file is gone or has no fixed layout.
    """
    if layout is None:
        return 0
    payload, start, bps = layout
    try:
        size = os.stat(payload).st_size
    except OSError:
        return 0
    return max(0, size - start) // bps


def annotations(capture: Capture, fs: float) -> list[dict[str, Any]]:
    """The SigMF annotations of the capture as times and frequency edges; [] when none.

    Entries that are malformed are skipped: they describe the recording and
    must not stop it from being shown.

    Parameters
    ----------
    capture : vexmor.capture.Capture
        The open capture.
    fs : float
        Its sample rate, Hz (no annotations without one).

    Returns
    -------
    list of dict
        ``start`` and ``end`` (s, ``end`` None when open), ``low`` and ``high``
        (Hz or None), ``label``.
    """
    if fs <= 0:
        return []
    out: list[dict[str, Any]] = []
    for a in capture.annotations:
        if len(out) == MAX_ANNOTATIONS:
            break
        if not isinstance(a, dict) or not finite(a.get("core:sample_start")):
            continue
        start = a["core:sample_start"] / fs
        count = a.get("core:sample_count")
        label = a.get("core:label", a.get("core:comment", ""))
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        out.append({
            "start": start,
            "end": start + count / fs if finite(count) and count >= 0 else None,
            "low": lo if finite(lo) else None,
            "high": hi if finite(hi) else None,
            "label": label[:MAX_LABEL] if isinstance(label, str) else "",
        })
    return out


def describe(path: Union["os.PathLike[str]", str], reader: Capture) -> dict[str, Any]:
    """The capture as the page first sees it.

    Parameters
    ----------
    path : path-like
        The capture's path (its name is shown).
    reader : vexmor.capture.Capture
        The open capture.

    Returns
    -------
    dict
        ``name``, ``file_type``, ``sample_type``, ``fs``, ``fc``, ``t0`` and
        ``annotations``.
    """
    fs = reader.fs
    return {
        "name": pathlib.Path(path).name,
        "file_type": reader.file_type,
        "sample_type": reader.sample_type,
        "fs": fs,
        "fc": reader.fc,
        "t0": reader.t0 if reader.t0_source != "none" else None,
        "annotations": annotations(reader, fs),
    }
