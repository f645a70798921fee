"""What the screen shows about the capture besides its samples: rates, length, annotations."""
import os
import pathlib

from vexmor._values import finite

MAX_ANNOTATIONS = 2000
MAX_LABEL = 200


def payload_layout(capture):
    """(file holding the samples, offset of the first one, bytes per sample): fixed at open.

    ``capture`` is what ``open_capture`` returned; None for a CSV capture, whose
    rows have no fixed size.
    """
    return capture.payload()


def samples_on_disk(layout):
    """Whole samples in the payload now (grows while a writer appends); needs no Reader."""
    if layout is None:
        return 0
    payload, start, bps = layout
    try:
        size = os.stat(payload).st_size
    except OSError:
        return 0
    return max(0, size - start) // bps


def annotations(capture, fs):
    """The SigMF annotations of the capture as times and frequency edges; [] when none.

    Entries that are malformed are skipped: they describe the recording and
    must not stop it from being shown.
    """
    if fs <= 0:
        return []
    out = []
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


def describe(path, reader):
    """The capture as the page first sees it."""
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
