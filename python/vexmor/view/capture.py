"""What the screen shows about the capture besides its samples: rates, length, annotations."""
import json
import math
import os
import pathlib

MAX_META_BYTES = 16 << 20
MAX_ANNOTATIONS = 2000
MAX_LABEL = 200

_ELEMENT_BYTES = {"f32": 4, "f64": 8, "i32": 4, "i16": 2, "i8": 1}


def bytes_per_sample(sample_type):
    """Bytes of one sample of a Reader's resolved sample type ("ci16" is 4)."""
    if sample_type.startswith("c"):
        return 2 * _ELEMENT_BYTES[sample_type[1:]]
    return _ELEMENT_BYTES[sample_type]


def payload_layout(path, reader):
    """(file holding the samples, offset of the first one, bytes per sample): fixed at open."""
    path = pathlib.Path(path)
    if reader.file_type == "blue":
        header = reader.header
        if header.get("detached"):
            path, start = path.with_suffix(".det"), 0
        else:
            start = int(header.get("data_start", 512))
    else:
        start = 0
    return path, start, bytes_per_sample(reader.sample_type)


def samples_on_disk(layout):
    """Whole samples in the payload now (grows while a writer appends); needs no Reader."""
    payload, start, bps = layout
    try:
        size = os.stat(payload).st_size
    except OSError:
        return 0
    return max(0, size - start) // bps


def _meta_path(path, file_type):
    path = pathlib.Path(path)
    if file_type == "sigmf":
        return path.with_suffix(".sigmf-meta")
    if file_type == "raw":
        return path.with_name(path.name + ".sigmf-meta")
    return None


def _finite(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def annotations(path, file_type, fs):
    """The SigMF annotations of the capture as times and frequency edges; [] when none.

    Entries that are malformed are skipped: they describe the recording and
    must not stop it from being shown.
    """
    meta = _meta_path(path, file_type)
    if meta is None or fs <= 0:
        return []
    try:
        if meta.stat().st_size > MAX_META_BYTES:
            return []
        doc = json.loads(meta.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return []
    entries = doc.get("annotations") if isinstance(doc, dict) else None
    out = []
    for a in entries if isinstance(entries, list) else []:
        if len(out) == MAX_ANNOTATIONS:
            break
        if not isinstance(a, dict) or not _finite(a.get("core:sample_start")):
            continue
        start = a["core:sample_start"] / fs
        count = a.get("core:sample_count")
        label = a.get("core:label", a.get("core:comment", ""))
        lo, hi = a.get("core:freq_lower_edge"), a.get("core:freq_upper_edge")
        out.append({
            "start": start,
            "end": start + count / fs if _finite(count) and count >= 0 else None,
            "low": lo if _finite(lo) else None,
            "high": hi if _finite(hi) else None,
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
        "annotations": annotations(path, reader.file_type, fs),
    }
