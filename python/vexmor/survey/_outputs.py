"""What a survey writes besides its table: waterfall thumbnails and SigMF annotations."""
import hashlib
import io
import json
import os
from collections.abc import Iterator, Sequence
from typing import List

import numpy as np

from ._errors import SurveyError
from ._signals import Array
from ._table import PathLike, Record, atomic_write

THUMBNAIL_MIN_HEIGHT = 64
GENERATOR = "vexmor"


def require_matplotlib() -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise SurveyError("thumbnails need matplotlib: pip install 'vexmor[survey]'") from None


def write_thumbnail(folder: PathLike, capture_path: str, image_db: Array) -> str:
    """A waterfall PNG of ``image_db`` (rows: time, columns: frequency); its path."""
    import matplotlib.image

    os.makedirs(folder, exist_ok=True)
    tag = hashlib.sha1(os.fsencode(capture_path)).hexdigest()[:8]
    path = os.path.join(os.path.abspath(folder), f"{os.path.basename(capture_path)}-{tag}.png")
    rows = np.repeat(image_db, -(-THUMBNAIL_MIN_HEIGHT // len(image_db)), axis=0)
    low = float(np.median(image_db)) - 3.0
    high = max(float(image_db.max()), low + 20.0)
    png = io.BytesIO()
    matplotlib.image.imsave(png, rows, vmin=low, vmax=high, cmap="viridis", format="png")
    atomic_write(path, lambda f: f.write(png.getvalue()))
    return path


def _si(value: float, unit: str) -> str:
    """``value`` with an SI prefix and three significant digits: "25 kHz", "2.3 ms"."""
    value = float(f"{value:.3g}")  # 999.7 Hz is "1 kHz", not "1e+03 Hz"
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k"), (1.0, ""), (1e-3, "m"),
                          (1e-6, "\u00b5")):
        if abs(value) >= scale:
            break
    return f"{value / scale:.3g} {prefix}{unit}"


def _level(dbfs: float) -> str:
    return f"{dbfs:.0f} dBFS".replace("-", "\u2212")


def burst_label(duration_s: float, power_dbfs: float, bandwidth_hz: float) -> str:
    """What a person reads on a burst: "burst 2.3 ms, \u221214 dBFS, 25 kHz"."""
    return f"burst {_si(duration_s, 's')}, {_level(power_dbfs)}, {_si(bandwidth_hz, 'Hz')}"


def _annotations_of(signal: Record, rate_hz: float) -> Iterator[Record]:
    half = signal["bandwidth_hz"] / 2
    for burst in signal["bursts"]:
        yield {
            "core:sample_start": burst["sample_start"],
            "core:sample_count": burst["sample_count"],
            "core:freq_lower_edge": signal["centre_hz"] - half,
            "core:freq_upper_edge": signal["centre_hz"] + half,
            "core:label": burst_label(burst["sample_count"] / rate_hz, burst["power_dbfs"],
                                      signal["occupied_bw_hz"]),
            "core:comment": f"channel power {burst['power_dbfs']:.1f} dBFS, max-hold "
                            f"{signal['max_hold_dbfs']:.1f} dBFS, SNR {signal['snr_db']:.1f} dB, "
                            f"99% bandwidth {signal['occupied_bw_hz']:.6g} Hz, "
                            f"{signal['bandwidth_hz']:.6g} Hz at -10 dB",
            "core:generator": GENERATOR,
        }


def _annotations(doc: object) -> List[Record]:
    """The recording's annotations, checked to be what SigMF says they are.

    Raises ValueError naming what is wrong, so that the capture's row says why
    its annotations were not written instead of the survey failing.
    """
    if not isinstance(doc, dict):
        raise ValueError("the metadata is not a JSON object")
    found = doc.get("annotations", [])
    if not isinstance(found, list):
        raise ValueError(f"'annotations' is not an array: {json.dumps(found)[:40]}")
    for i, a in enumerate(found):
        if not isinstance(a, dict):
            raise ValueError(f"annotation {i} is not an object")
        start = a.get("core:sample_start")
        if type(start) is not int or start < 0:
            raise ValueError(f"annotation {i} has no whole 'core:sample_start' (got {start!r})")
    return found


def annotate_sigmf(data_path: str, signals: Sequence[Record], rate_hz: float) -> None:
    """Write ``signals`` into the recording's ``.sigmf-meta``: one annotation per burst.

    Every other field and annotation is kept; annotations an earlier survey
    wrote (generator "vexmor") are replaced, so a rerun does not repeat them.
    The metadata is rewritten atomically, and never through a symbolic link.
    """
    if not data_path.endswith(".sigmf-data"):
        raise ValueError("a .sigmf archive is not rewritten; left unannotated")
    meta_path = data_path[: -len(".sigmf-data")] + ".sigmf-meta"
    if os.path.islink(meta_path) or not os.path.isfile(meta_path):
        raise OSError(f"{meta_path}: not a regular file, left unannotated")
    with open(meta_path, encoding="utf-8") as f:
        doc = json.load(f)
    kept = [a for a in _annotations(doc) if a.get("core:generator") != GENERATOR]
    added = [a for s in signals for a in _annotations_of(s, rate_hz)]
    doc["annotations"] = sorted(kept + added, key=lambda a: a.get("core:sample_start", 0))
    text = (json.dumps(doc, indent=4) + "\n").encode()
    atomic_write(meta_path, lambda f: f.write(text))
