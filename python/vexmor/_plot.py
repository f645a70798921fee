"""PNG output for the command line (matplotlib is an optional extra)."""
from ._capture import CliError


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise CliError("writing a PNG needs matplotlib: pip install 'vexmor[cli]'") from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _axis(freqs_hz):
    """The scale and unit that read best for these frequencies."""
    top = max(abs(freqs_hz[0]), abs(freqs_hz[-1]))
    for scale, unit in ((1e9, "GHz"), (1e6, "MHz"), (1e3, "kHz")):
        if top >= scale:
            return scale, unit
    return 1.0, "Hz"


def spectrum_png(path, freqs_hz, level_db, title, peaks=()):
    plt = _pyplot()
    scale, unit = _axis(freqs_hz)
    fig, ax = plt.subplots(figsize=(9, 4.5), dpi=100)
    ax.plot(freqs_hz / scale, level_db, lw=0.8)
    for freq, db in peaks:
        ax.annotate(f"{db:.1f} dB", (freq / scale, db), textcoords="offset points",
                    xytext=(0, 6), ha="center", fontsize=8)
    ax.set_xlabel(f"frequency ({unit})")
    ax.set_ylabel("level (dBFS)")
    ax.set_title(title)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)


def waterfall_png(path, freqs_hz, frames_db, frame_seconds, title):
    plt = _pyplot()
    scale, unit = _axis(freqs_hz)
    fig, ax = plt.subplots(figsize=(9, 6), dpi=100)
    extent = (freqs_hz[0] / scale, freqs_hz[-1] / scale, len(frames_db) * frame_seconds, 0.0)
    im = ax.imshow(frames_db, aspect="auto", extent=extent, cmap="viridis", interpolation="nearest")
    fig.colorbar(im, ax=ax, label="level (dBFS)")
    ax.set_xlabel(f"frequency ({unit})")
    ax.set_ylabel("time (s)")
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
