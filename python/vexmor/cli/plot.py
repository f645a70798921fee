"""PNG output for the command line (matplotlib is an optional extra)."""
import os
from collections.abc import Sequence
from typing import Any, Optional

import numpy as np
import numpy.typing as npt

from .common import CliError
from .._units import hz

Floats = npt.NDArray[np.floating[Any]]

WATERFALL_SHAPE = (480, 900)  # rows and columns the picture can show


def pyplot() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise CliError("writing a PNG needs matplotlib: pip install 'vexmor[cli]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _axis(freqs_hz: Floats) -> tuple[float, str]:
    """The scale and unit that read best for these frequencies."""
    top = max(abs(freqs_hz[0]), abs(freqs_hz[-1]))
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if top >= scale:
            return scale, unit
    return 1.0, "Hz"


def spectrum_png(path: "str | os.PathLike[str]", freqs_hz: Floats, level_db: Floats, title: str,
                 peaks: Sequence[tuple[float, float]] = (),
                 holds: Sequence[tuple[str, Floats]] = ()) -> None:
    """The mean trace, optional (name, trace) holds, and peaks labelled without overlaps."""
    plt = pyplot()
    scale, unit = _axis(freqs_hz)
    x = freqs_hz / scale
    fig, ax = plt.subplots(figsize=(9, 4.5), dpi=100)
    for name, trace in holds:
        ax.plot(x, trace, lw=0.6, alpha=0.6, label=name)
    ax.plot(x, level_db, lw=0.8, color="C0" if not holds else "k", label="mean")
    if holds:
        ax.legend(loc="lower right", fontsize=8)
    top = max([float(np.max(level_db))] + [float(np.max(t)) for _, t in holds])
    low = float(np.percentile(level_db, 1))
    ax.set_ylim(low - 5, top + 6 + 7 * len(peaks))  # head room for the labels
    ax.set_xlim(x[0], x[-1])
    ax.set_xlabel(f"frequency ({unit})")
    ax.set_ylabel("level (dBFS)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    _label_peaks(fig, ax, [(f / scale, db, f"{hz(f)}\n{db:.1f} dBFS") for f, db in peaks])
    fig.savefig(path)
    plt.close(fig)


def _label_peaks(fig: Any, ax: Any, peaks: Sequence[tuple[float, float, str]]) -> None:
    """Mark each peak and put its label at the first spot, rising and then stepping aside,
    where it overlaps no earlier label and stays inside the axes (below the title)."""
    from matplotlib.transforms import ScaledTranslation

    renderer = fig.canvas.get_renderer()
    frame = ax.get_window_extent(renderer)
    placed: list[Any] = []
    for x, y, text in peaks:
        ax.plot([x], [y], "v", color="C3", ms=5)
        label = ax.text(x, y, text, ha="center", va="bottom", fontsize=7)
        width = label.get_window_extent(renderer).width
        spots = [(side * width * k, lift) for lift in range(8, 300, 6)
                 for k in range(5) for side in ((1,) if k == 0 else (1, -1))]
        for dx, lift in spots:  # offsets in pixels
            label.set_transform(ax.transData + ScaledTranslation(dx / fig.dpi, lift / fig.dpi,
                                                                 fig.dpi_scale_trans))
            box = label.get_window_extent(renderer)
            inside = frame.x0 <= box.x0 and box.x1 <= frame.x1 and box.y1 <= frame.y1
            if inside and not any(box.overlaps(other) for other in placed):
                break
        placed.append(box)
        foot = ax.transData.inverted().transform(((box.x0 + box.x1) / 2, box.y0))
        ax.plot([x, foot[0]], [y, foot[1]], color="0.5", lw=0.5)


def waterfall_png(path: "str | os.PathLike[str]", freqs_hz: Floats, rows_db: Floats,
                  row_seconds: float, title: str,
                  level_range: Optional[tuple[float, float]] = None) -> None:
    """Rows over time; the colour range runs from the floor (5th percentile) to the peak."""
    plt = pyplot()
    scale, unit = _axis(freqs_hz)
    low, high = level_range or colour_range(rows_db)
    fig, ax = plt.subplots(figsize=(9, 6), dpi=100)
    extent = (freqs_hz[0] / scale, freqs_hz[-1] / scale, len(rows_db) * row_seconds, 0.0)
    im = ax.imshow(rows_db, aspect="auto", extent=extent, cmap="viridis",
                   interpolation="nearest", vmin=low, vmax=high)
    fig.colorbar(im, ax=ax, label="level (dBFS)")
    ax.set_xlabel(f"frequency ({unit})")
    ax.set_ylabel("time (s)")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def colour_range(rows_db: Floats) -> tuple[float, float]:
    """(low, high) dB: the noise floor's lower edge to the strongest level."""
    low = float(np.percentile(rows_db, 5))
    return low, max(float(np.max(rows_db)), low + 10)
