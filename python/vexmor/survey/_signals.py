"""What a survey reads off a capture's averaged spectrum: floor, occupancy, signals."""
from collections.abc import Iterator
from typing import Any, Dict, List, Tuple, Union

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[Any]
Signal = Dict[str, Union[float, int]]   # centre_hz, bandwidth_hz, peak_dbfs, snr_db, lo, hi

EDGE_DB = 10.0  # bandwidths are measured this far below each signal's peak


def _runs(mask: Array) -> Iterator[Tuple[np.intp, np.intp]]:
    """(start, stop) of every run of True in ``mask``, stop exclusive."""
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def _edge(level_db: Array, freqs_hz: Array, inside: int, outside: int, edge_db: float) -> float:
    """Frequency where the level crosses ``edge_db`` between two neighbouring bins."""
    a, b = level_db[outside], level_db[inside]
    frac = (edge_db - a) / (b - a) if b != a else 0.0
    return float(freqs_hz[outside] + frac * (freqs_hz[inside] - freqs_hz[outside]))


def _span(level_db: Array, peak: int, edge_db: float) -> Tuple[int, int]:
    """First and last bin around ``peak`` that stay at or above ``edge_db``."""
    below = level_db < edge_db
    left = np.flatnonzero(below[:peak])
    right = np.flatnonzero(below[peak + 1:])
    lo = left[-1] + 1 if len(left) else 0
    hi = peak + right[0] if len(right) else len(level_db) - 1
    return int(lo), int(hi)


def describe(mean_db: Array, freqs_hz: Array,
             threshold_db: float) -> Tuple[float, float, List[Signal]]:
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
    signals: List[Signal] = []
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


def active_rows(rows_power: Array, lo: int, hi: int, level_db: float) -> Array:
    """Whether any bin of ``lo``..``hi`` exceeds ``level_db``, row by row (rows in power)."""
    return np.asarray(np.max(rows_power[:, lo:hi + 1], axis=1) > 10 ** (level_db / 10))


OBW_FRACTION = 0.99  # occupied bandwidth: the band holding this share of the channel's power


def channel(mean_db: Array, occupied: Array, lo: int, hi: int) -> Tuple[int, int]:
    """A signal's channel: its band ``lo``..``hi`` widened to the occupied bins it touches."""
    last = len(mean_db) - 1
    while lo > 0 and occupied[lo - 1]:
        lo -= 1
    while hi < last and occupied[hi + 1]:
        hi += 1
    return lo, hi


def band_power(power: Array, bin_hz: float, rbw_hz: float) -> Any:
    """Power of a band from its bins' levels (linear, each the power within one RBW).

    The bins are ``bin_hz`` apart and each sees a window ``rbw_hz`` wide (its
    noise bandwidth), so every watt in the band is counted rbw/bin times. A float
    for one band's bins, an array of them for rows of bins.
    """
    return np.sum(power, axis=-1) * (bin_hz / rbw_hz)


def occupied_bandwidth(power: Array, freqs_hz: Array, bin_hz: float,
                       fraction: float = OBW_FRACTION) -> float:
    """Width holding ``fraction`` of the power of the bins ``power`` centred on ``freqs_hz``.

    Each bin's power is spread evenly over its bin_hz; the band runs from where
    the cumulative power reaches (1 - fraction)/2 of the total to where it
    reaches (1 + fraction)/2.
    """
    edges = np.concatenate(([freqs_hz[0] - bin_hz / 2], np.asarray(freqs_hz) + bin_hz / 2))
    cumulative = np.concatenate(([0.0], np.cumsum(power)))
    total = cumulative[-1]
    if not total > 0:
        return 0.0
    lo, hi = np.interp([(1 - fraction) / 2 * total, (1 + fraction) / 2 * total],
                       cumulative, edges)
    return float(hi - lo)


def runs_of(active: npt.ArrayLike) -> List[Tuple[int, int]]:
    """(first, last) of every run of True in ``active``, last inclusive."""
    return [(int(a), int(b) - 1) for a, b in _runs(np.asarray(active))]
