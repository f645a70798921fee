"""From a capture's waterfall rows to its survey figures."""
import numpy as np

from ._signals import active_rows, describe

THUMBNAIL_COLUMNS = 256


def _row_counts(plan):
    counts = np.full(plan.rows, plan.row_frames, np.float64)
    counts[-1] = plan.frames - (plan.rows - 1) * plan.row_frames
    return counts


def _pooled(rows_db):
    """The waterfall at most THUMBNAIL_COLUMNS wide, keeping each group's strongest bin."""
    step = -(-rows_db.shape[1] // THUMBNAIL_COLUMNS)
    width = rows_db.shape[1] // step
    return rows_db[:, :width * step].reshape(len(rows_db), width, step).max(axis=2)


def summarise(meta, plan, parts, settings):
    """Floor, occupancy and signals of a capture from its row sums.

    ``parts`` are the results of the capture's ranges in any order; the rows
    are put back in order and summed in that order, so the figures do not
    depend on how the capture was split. A signal's samples are the rows in
    which its band rises over the occupancy threshold.
    """
    parts = sorted(parts, key=lambda p: p["first"])
    rows = np.concatenate([p["rows"] for p in parts])
    mean_db = 10 * np.log10(rows.sum(axis=0) / plan.frames)
    rows_db = 10 * np.log10(rows / _row_counts(plan)[:, None])
    bins = meta["bins"]
    freqs = (meta["centre_hz"] or 0.0) + (np.arange(bins) - (bins - 1) / 2) * meta["bin_hz"]
    floor, occupancy, found = describe(mean_db, freqs, settings.threshold_db)
    signals = []
    for s in found:
        first, last = active_rows(rows_db, s["lo"], s["hi"], floor + settings.threshold_db)
        start = plan.row_start(first)
        signals.append({
            "centre_hz": s["centre_hz"], "bandwidth_hz": s["bandwidth_hz"],
            "peak_dbfs": s["peak_dbfs"], "snr_db": s["snr_db"],
            "sample_start": start, "sample_count": plan.row_stop(last) - start,
        })
    summary = {
        "rbw_hz": meta["rbw_hz"],
        "floor_dbfs": floor,
        "floor_dbfs_hz": floor - 10 * float(np.log10(meta["rbw_hz"])),
        "occupancy": occupancy,
        "signals": signals,
        "carrier_hz": parts[0].get("carrier_hz"),
    }
    if settings.image:
        summary["image"] = _pooled(rows_db).astype(np.float32)
    return summary
