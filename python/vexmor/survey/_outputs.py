"""What a survey writes besides its table: waterfall thumbnails and SigMF annotations."""
import hashlib
import io
import json
import os

import numpy as np

from ._errors import SurveyError
from ._table import atomic_write

THUMBNAIL_MIN_HEIGHT = 64
GENERATOR = "vexmor"


def require_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise SurveyError("thumbnails need matplotlib: pip install 'vexmor[survey]'") from None


def write_thumbnail(folder, capture_path, image_db):
    """A waterfall PNG of ``image_db`` (rows: time, columns: frequency); its path."""
    import matplotlib.image

    os.makedirs(folder, exist_ok=True)
    tag = hashlib.sha1(capture_path.encode()).hexdigest()[:8]
    path = os.path.join(os.path.abspath(folder), f"{os.path.basename(capture_path)}-{tag}.png")
    rows = np.repeat(image_db, -(-THUMBNAIL_MIN_HEIGHT // len(image_db)), axis=0)
    low = float(np.median(image_db)) - 3.0
    high = max(float(image_db.max()), low + 20.0)
    png = io.BytesIO()
    matplotlib.image.imsave(png, rows, vmin=low, vmax=high, cmap="viridis", format="png")
    atomic_write(path, lambda f: f.write(png.getvalue()))
    return path


def _annotation(signal):
    half = signal["bandwidth_hz"] / 2
    return {
        "core:sample_start": signal["sample_start"],
        "core:sample_count": signal["sample_count"],
        "core:freq_lower_edge": signal["centre_hz"] - half,
        "core:freq_upper_edge": signal["centre_hz"] + half,
        "core:label": f"SNR {signal['snr_db']:.1f} dB",
        "core:comment": f"peak {signal['peak_dbfs']:.1f} dBFS, "
                        f"{signal['bandwidth_hz']:.6g} Hz at -10 dB",
        "core:generator": GENERATOR,
    }


def annotate_sigmf(data_path, signals):
    """Write ``signals`` as annotations into the recording's ``.sigmf-meta``.

    Every other field and annotation is kept; annotations an earlier survey
    wrote (generator "vexmor") are replaced, so a rerun does not repeat them.
    The metadata is rewritten atomically, and never through a symbolic link.
    """
    meta_path = data_path[: -len(".sigmf-data")] + ".sigmf-meta"
    if os.path.islink(meta_path) or not os.path.isfile(meta_path):
        raise OSError(f"{meta_path}: not a regular file, left unannotated")
    with open(meta_path, encoding="utf-8") as f:
        doc = json.load(f)
    kept = [a for a in doc.get("annotations", []) if a.get("core:generator") != GENERATOR]
    added = [_annotation(s) for s in signals]
    doc["annotations"] = sorted(kept + added, key=lambda a: a.get("core:sample_start", 0))
    text = (json.dumps(doc, indent=4) + "\n").encode()
    atomic_write(meta_path, lambda f: f.write(text))
