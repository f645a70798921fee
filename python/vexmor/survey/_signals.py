"""What a survey reads off a capture's averaged spectrum: floor, occupancy, signals."""
import numpy as np

EDGE_DB = 10.0  # bandwidths are measured this far below each signal's peak


def _runs(mask):
    """(start, stop) of every run of True in ``mask``, stop exclusive."""
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def _edge(level_db, freqs_hz, inside, outside, edge_db):
    """Frequency where the level crosses ``edge_db`` between two neighbouring bins."""
    a, b = level_db[outside], level_db[inside]
    frac = (edge_db - a) / (b - a) if b != a else 0.0
    return freqs_hz[outside] + frac * (freqs_hz[inside] - freqs_hz[outside])


def _span(level_db, peak, edge_db):
    """First and last bin around ``peak`` that stay at or above ``edge_db``."""
    below = level_db < edge_db
    left = np.flatnonzero(below[:peak])
    right = np.flatnonzero(below[peak + 1:])
    lo = left[-1] + 1 if len(left) else 0
    hi = peak + right[0] if len(right) else len(level_db) - 1
    return int(lo), int(hi)


def describe(mean_db, freqs_hz, threshold_db):
    """Floor, occupancy and signals of one averaged spectrum.

    The floor is the median level over the display; a bin is occupied when it
    stands more than ``threshold_db`` above it. Each run of occupied bins is a
    signal at its strongest bin, unless it lies inside the band of a stronger
    one; its band is where the level stays within 10 dB of that peak, with the
    edges interpolated between bins. Returns (floor_db, occupancy, signals),
    each signal a dict with centre_hz, bandwidth_hz, peak_dbfs, snr_db and the
    display bins ``lo``/``hi`` of its band, in order of frequency.
    """
    floor = float(np.median(mean_db))
    occupied = mean_db > floor + threshold_db
    last = len(mean_db) - 1
    candidates = []
    for start, stop in _runs(occupied):
        peak = int(start + np.argmax(mean_db[start:stop]))
        candidates.append((float(mean_db[peak]), peak))
    signals = []
    for peak_db, peak in sorted(candidates, reverse=True):
        if any(s["lo"] <= peak <= s["hi"] for s in signals):
            continue
        edge = peak_db - EDGE_DB
        lo, hi = _span(mean_db, peak, edge)
        f_lo = _edge(mean_db, freqs_hz, lo, lo - 1, edge) if lo > 0 else float(freqs_hz[0])
        f_hi = _edge(mean_db, freqs_hz, hi, hi + 1, edge) if hi < last else float(freqs_hz[-1])
        signals.append({
            "centre_hz": float((f_lo + f_hi) / 2),
            "bandwidth_hz": float(f_hi - f_lo),
            "peak_dbfs": peak_db,
            "snr_db": peak_db - floor,
            "lo": lo,
            "hi": hi,
        })
    signals.sort(key=lambda s: s["centre_hz"])
    return floor, float(np.mean(occupied)), signals


def active_rows(rows_db, lo, hi, level_db):
    """First and last row in which any bin of ``lo``..``hi`` exceeds ``level_db``."""
    rows = np.flatnonzero(np.max(rows_db[:, lo:hi + 1], axis=1) > level_db)
    if len(rows) == 0:
        return 0, len(rows_db) - 1
    return int(rows[0]), int(rows[-1])
