"""From a capture's waterfall rows to its survey figures."""
from typing import TYPE_CHECKING, Sequence


import numpy as np

from ._signals import (Array, Signal, active_rows, band_power, channel, describe,
                       occupied_bandwidth, runs_of)
from ._table import Record

if TYPE_CHECKING:
    from ._analysis import Plan, Settings

THUMBNAIL_COLUMNS = 256


def _row_counts(plan: "Plan") -> Array:
    counts = np.full(plan.rows, plan.row_frames, np.float64)
    counts[-1] = plan.frames - (plan.rows - 1) * plan.row_frames
    return counts


def _pooled(rows_db: Array) -> Array:
    """The waterfall at most THUMBNAIL_COLUMNS wide, keeping each group's strongest bin."""
    step = -(-rows_db.shape[1] // THUMBNAIL_COLUMNS)
    width = rows_db.shape[1] // step
    pooled: Array = rows_db[:, :width * step].reshape(len(rows_db), width, step).max(axis=2)
    return pooled


def _db(power: float) -> float:
    return float(10 * np.log10(power))


def _measure(s: Signal, mean_db: Array, occupied: Array, freqs: Array, rows_power: Array,
             counts: Array, max_hold: Array, level_db: float, meta: Record,
             plan: "Plan") -> Record:
    """The figures of one signal found in the mean spectrum; see ``summarise``."""
    bin_hz, rbw_hz = meta["bin_hz"], meta["rbw_hz"]
    lo, hi = channel(mean_db, occupied, int(s["lo"]), int(s["hi"]))
    mean_power = np.power(10.0, mean_db[lo:hi + 1] / 10)
    row_power = band_power(rows_power[:, lo:hi + 1], bin_hz, rbw_hz)
    active = active_rows(rows_power, int(s["lo"]), int(s["hi"]), level_db)
    runs = runs_of(active) or [(0, plan.rows - 1)]
    bursts = [{"sample_start": plan.row_start(a),
               "sample_count": plan.row_stop(b) - plan.row_start(a),
               "power_dbfs": _db(row_power[a:b + 1].max())} for a, b in runs]
    start = bursts[0]["sample_start"]
    return {
        "centre_hz": s["centre_hz"], "bandwidth_hz": s["bandwidth_hz"],
        "peak_dbfs": s["peak_dbfs"], "snr_db": s["snr_db"],
        "sample_start": start,
        "sample_count": bursts[-1]["sample_start"] + bursts[-1]["sample_count"] - start,
        "occupied_bw_hz": occupied_bandwidth(mean_power, freqs[lo:hi + 1], bin_hz),
        "channel_power_dbfs": _db(band_power(mean_power, bin_hz, rbw_hz)),
        "max_hold_dbfs": float(max_hold[lo:hi + 1].max()),
        "duty_cycle": float(counts[active].sum() / plan.frames) if active.any() else 0.0,
        "bursts": bursts,
    }


def summarise(meta: Record, plan: "Plan", parts: Sequence[Record],
              settings: "Settings") -> Record:
    """Floor, occupancy and signals of a capture from its row sums.

    ``parts`` are the results of the capture's ranges in any order; the rows
    are put back in order and summed in that order, so the figures do not
    depend on how the capture was split.

    A signal's channel is its -10 dB band widened to the occupied bins it
    touches; its channel power integrates the mean spectrum over that channel,
    its occupied bandwidth holds 99 % of that power, and its max-hold is the
    strongest level any single frame showed there (a burst's own level, not
    its mean over the capture). Time is resolved in waterfall rows: the signal
    is on in the rows where its band rises over the occupancy threshold; each
    run of such rows is a burst (with the strongest row's channel power), and
    the duty cycle is the share of frames in those rows.
    """
    parts = sorted(parts, key=lambda p: p["first"])
    rows = np.concatenate([p["rows"] for p in parts])
    max_hold = np.maximum.reduce([p["max_hold"] for p in parts])
    counts = _row_counts(plan)
    mean_db = 10 * np.log10(rows.sum(axis=0) / plan.frames)
    rows_power = rows / counts[:, None]
    bins = meta["bins"]
    freqs = (meta["centre_hz"] or 0.0) + (np.arange(bins) - (bins - 1) / 2) * meta["bin_hz"]
    floor, occupancy, found = describe(mean_db, freqs, settings.threshold_db)
    level = floor + settings.threshold_db
    occupied = mean_db > level
    signals = [_measure(s, mean_db, occupied, freqs, rows_power, counts, max_hold, level,
                        meta, plan) for s in found]
    summary: Record = {
        "rbw_hz": meta["rbw_hz"],
        "floor_dbfs": floor,
        "floor_dbfs_hz": floor - 10 * float(np.log10(meta["rbw_hz"])),
        "occupancy": occupancy,
        "signals": signals,
        "carrier_hz": parts[0].get("carrier_hz"),
    }
    if settings.image:
        summary["image"] = _pooled(10 * np.log10(rows_power)).astype(np.float32)
    return summary
