"""Measurements over whole captures: the averaged spectrum and the residual carrier.

Both take anything with the reader's ``read(count, out=)`` (a ``Reader`` or what
``vexmor.open_capture`` returns) and check their settings against the capture
first, refusing with a ``ValueError`` that names the valid range.
"""
import collections
import math
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any, Optional, Protocol

import numpy as np
import numpy.typing as npt

from ._units import hz

if TYPE_CHECKING:
    from vexmor.analyzer import Specan


class SampleSource(Protocol):
    """What the measurements read: a ``Reader``, a ``Capture``, a live window."""

    @property
    def num_samples(self) -> int: ...

    @property
    def fc(self) -> float: ...

    def read(self, count: int = ...,
             out: Optional[npt.NDArray[np.complex64]] = ...) -> npt.NDArray[np.complex64]: ...


class Rewindable(SampleSource, Protocol):
    """A sample source that can start again from its first sample."""

    def reset(self) -> None: ...


Floats = npt.NDArray[np.floating[Any]]
OnSamples = Optional[Callable[[int], object]]

READ_BLOCK = 65536
REFINE_MAX_SAMPLES = 1 << 22
# Below this much under the strongest bin a clean display shows only the
# single-precision arithmetic's own rounding: no peak is looked for there.
DYNAMIC_RANGE_DB = 120.0  # what a refinement reads at most, whatever the capture length

Spectrum = collections.namedtuple("Spectrum", "freqs mean_db max_db min_db frames frame_seconds "
                                              "waterfall waterfall_freqs row_seconds rbw_hz")
Spectrum.__doc__ = """The capture's spectrum: every complete analyzer frame folded in.

``mean_db`` is the power mean of all frames, ``max_db``/``min_db`` the max- and
min-hold traces (dBFS, one value per display bin at ``freqs``). ``waterfall``,
when asked for, holds rows of ``row_seconds`` each (frames averaged in power),
each column the highest bin of its group (so narrow tones survive the binning),
at ``waterfall_freqs``. ``rbw_hz`` is the analyzer's effective resolution bandwidth."""

Acquisition = collections.namedtuple("Acquisition", "hz bin_hz blocks samples")
Acquisition.__doc__ = """Residual carrier ``hz`` (None when none was found), the transform's
bin width ``bin_hz`` (its resolution), the ``blocks`` folded and the ``samples`` read."""


def _blocks(capture: SampleSource, size: int,
            on_samples: OnSamples = None) -> Iterator[npt.NDArray[np.complex64]]:
    buf = np.empty(size, np.complex64)
    while True:
        block = capture.read(size, out=buf)
        if len(block) == 0:
            return
        if on_samples is not None:
            on_samples(len(block))
        yield block


def make_specan(fs: float, span: float, rbw: float, src_center: float = 0.0,
                center: float = 0.0, offset_db: float = 0.0, window: str = "kaiser",
                navg: int = 1) -> "Specan":
    """The analyzer every user-facing view of a spectrum uses: ``Specan`` with its bench chain.

    Nothing outside the span folds into the display, a tone's skirt is below
    -80 dBc at 10 RBW (with "kaiser"), and the display reads flat across the
    span.

    Parameters
    ----------
    fs, span, rbw : float
        Input sample rate, displayed span and resolution bandwidth (Hz).
    src_center, center : float
        The input's centre and the display's centre (Hz).
    offset_db : float
        Added to every display value.
    window : str
        One of the analyzer's window names.
    navg : int
        Frames averaged per output.

    Returns
    -------
    vexmor.analyzer.Specan
        With the bench chain on.

    Raises
    ------
    MemoryError
        As ``Specan`` does for settings it cannot build.
    """
    from vexmor.analyzer import Specan

    return Specan(fs=fs, span=span, rbw=rbw, src_center=src_center, center=center,
                  offset_db=offset_db, window=window, navg=navg, bench=True)


def display_freqs(sa: "Specan") -> Floats:
    """Absolute frequency in Hz of each display bin of the analyzer ``sa``."""
    d = sa.display_size
    return sa.center + (np.arange(d) - (d - 1) / 2) * (sa.fs_out / sa.nfft)


def shown_span(fs: float) -> float:
    """The widest span the analyzer shows for a capture of rate fs."""
    from vexmor._facts import geometry

    g = geometry(fs, fs, fs / 4096)  # a fine grid, so the display edge is not rounded
    return float((g["display_size"] - 1) * g["fs_out"] / g["nfft"])


def spectrum_limits(fs: float, fc: float, num_samples: int, span: float, navg: int = 1,
                    window: str = "kaiser") -> dict[str, float]:
    """The valid settings for this capture: dict of span_max, center_min/max, rbw_min/max.

    The display spans ``center +- span/2`` and must lie inside the recorded band
    ``fc +- fs/2``; the analyzer decimates to ``fs_out`` (at most ``fs``), so a
    span wider than it shows of ``fs`` is refused; its 2-point window realises
    at most ``fs_out/2``; one frame needs ``n * navg`` decimated samples with
    ``n`` a power of two at least ``segment_bins * fs_out / rbw``.

    Parameters
    ----------
    fs, fc : float
        The capture's sample rate and centre (Hz).
    num_samples : int
        The capture's length in samples.
    span : float
        The span asked for (Hz); the centre and RBW limits are for it.
    navg : int
        Frames averaged per output.
    window : str
        One of the analyzer's window names.

    Returns
    -------
    dict of str to float
        ``span_max``, ``center_min``, ``center_max``, ``rbw_min`` (infinite when
        the capture is too short for one frame) and ``rbw_max``, in Hz.
    """
    from vexmor._facts import geometry

    g = geometry(fs, span, fs, window=window)
    fs_out = g["fs_out"]
    decimated = math.floor(num_samples * fs_out / fs)
    whole = decimated // navg
    longest = 1 << (whole.bit_length() - 1) if whole >= 2 else 0
    return {
        "span_max": shown_span(fs),
        "center_min": fc - fs / 2 + span / 2,
        "center_max": fc + fs / 2 - span / 2,
        "rbw_min": g["segment_bins"] * fs_out / longest if longest else math.inf,
        "rbw_max": fs_out / 2,
    }


def check_spectrum(fs: float, fc: float, num_samples: int, span: float, rbw: float,
                   center: float, navg: int = 1, window: str = "kaiser") -> None:
    """Refuse settings that would show something other than what was asked.

    Parameters
    ----------
    fs, fc : float
        The capture's sample rate and centre (Hz).
    num_samples : int
        The capture's length in samples.
    span, rbw, center : float
        The display asked for (Hz).
    navg : int
        Frames averaged per output.
    window : str
        One of the analyzer's window names.

    Raises
    ------
    ValueError
        Naming the setting and its valid range (see ``spectrum_limits``).
    """
    lim = spectrum_limits(fs, fc, num_samples, span, navg, window)
    if span > lim["span_max"] * (1 + 1e-12):
        raise ValueError(f"span {hz(span)} is wider than this capture can show: at most "
                         f"{hz(lim['span_max'])} (sample rate {hz(fs)})")
    if not lim["center_min"] - 1e-6 <= center <= lim["center_max"] + 1e-6:
        raise ValueError(f"centre {hz(center)} puts the {hz(span)} span outside the recorded band "
                         f"{hz(fc - fs / 2)} .. {hz(fc + fs / 2)}: choose a centre from "
                         f"{hz(lim['center_min'])} to {hz(lim['center_max'])}")
    if rbw > lim["rbw_max"] * (1 + 1e-12):
        raise ValueError(f"RBW {hz(rbw)} is too wide for a {hz(span)} span: at most "
                         f"{hz(lim['rbw_max'])}")
    if rbw < lim["rbw_min"] * (1 - 1e-12):
        if math.isinf(lim["rbw_min"]):
            raise ValueError(f"the capture ({num_samples} samples) is too short for one frame")
        raise ValueError(f"RBW {hz(rbw)} needs more samples per frame than the capture holds "
                         f"({num_samples}): at least {hz(lim['rbw_min'])}"
                         + (f" with navg {navg}" if navg > 1 else ""))


def capture_spectrum(capture: SampleSource, fs: float, span: float, rbw: float,
                     center: Optional[float] = None, navg: int = 1,
                     waterfall: Optional[tuple[int, int]] = None, on_samples: OnSamples = None,
                     window: str = "kaiser") -> Spectrum:
    """Fold every complete frame of the capture into a :class:`Spectrum`.

    Memory does not grow with the capture.

    Parameters
    ----------
    capture : Capture or Reader
        Anything with the reader's ``read(count, out=)``, ``num_samples`` and
        ``fc``; read from where it stands to its end.
    fs : float
        The capture's sample rate (Hz).
    span, rbw : float
        Displayed span and resolution bandwidth (Hz).
    center : float, optional
        The display's centre (Hz); default the capture's ``fc``.
    navg : int
        Frames averaged per analyzer output.
    waterfall : tuple of int, optional
        (rows, columns): asks for a waterfall of at most that many rows and
        columns.
    on_samples : callable, optional
        Called with the number of samples after each read (progress).
    window : str
        One of the analyzer's window names.

    Returns
    -------
    Spectrum

    Raises
    ------
    ValueError
        For settings the capture cannot show (see ``check_spectrum``), an RBW
        the analyzer cannot realise, or a capture too short for one frame.
    """
    fc = capture.fc
    center = fc if center is None else center
    check_spectrum(fs, fc, capture.num_samples, span, rbw, center, navg, window)
    try:
        sa = make_specan(fs, span, rbw, src_center=fc, center=center, window=window, navg=navg)
    except MemoryError as error:
        from ._refusal import refusal
        raise refusal(error, f"no analyzer for span {hz(span)}, RBW {hz(rbw)} at {hz(fs)}") \
            from None
    with sa:
        if window == "kaiser" and abs(sa.rbw - rbw) > 0.01 * rbw:  # the trim could not realise it
            raise ValueError(f"RBW {hz(rbw)} cannot be realised for a {hz(span)} span "
                             f"(the analyzer gives {hz(sa.rbw)})")
        group = sa.n * navg
        frame_seconds = group / sa.fs_out
        step = max(1, math.floor((group - 2) * fs / sa.fs_out))  # at most one frame per call
        expected = max(1, math.floor(capture.num_samples * sa.fs_out / fs) // group)
        acc = _Accumulator(sa.display_size, expected, waterfall)
        for block in _blocks(capture, READ_BLOCK, on_samples):
            for start in range(0, len(block), step):
                frame = sa.execute(block[start:start + step])
                if frame is not None:
                    acc.add(frame)
        freqs, rbw_eff = display_freqs(sa), sa.rbw
    if acc.frames == 0:
        raise ValueError(f"the capture is too short for one frame at RBW {hz(rbw)}")
    rows, columns = acc.waterfall()
    return Spectrum(freqs, acc.mean_db(), acc.max_db, acc.min_db, acc.frames, frame_seconds,
                    rows, None if columns is None else freqs[columns],
                    acc.frames_per_row * frame_seconds, rbw_eff)


class _Accumulator:
    """Running mean, max- and min-hold, and a waterfall binned to its picture."""

    def __init__(self, bins: int, expected_frames: int,
                 waterfall: Optional[tuple[int, int]]) -> None:
        self.frames = 0
        self.power_sum = np.zeros(bins)
        self.max_db = np.full(bins, -np.inf, np.float32)
        self.min_db = np.full(bins, np.inf, np.float32)
        self.rows: list[npt.NDArray[np.float32]] = []
        self.frames_per_row = 1
        self.edges: Optional[npt.NDArray[np.int_]] = None
        if waterfall is not None:
            max_rows, max_columns = waterfall
            self.frames_per_row = max(1, math.ceil(expected_frames / max_rows))
            columns = min(bins, max_columns)
            self.edges = np.linspace(0, bins, columns + 1).astype(int)[:-1]
            self.row_sum = np.zeros(bins)
            self.row_frames = 0

    def add(self, frame_db: npt.NDArray[np.float32]) -> None:
        power = 10.0 ** (frame_db.astype(np.float64) / 10)
        self.frames += 1
        self.power_sum += power
        np.maximum(self.max_db, frame_db, out=self.max_db)
        np.minimum(self.min_db, frame_db, out=self.min_db)
        if self.edges is not None:
            self.row_sum += power
            self.row_frames += 1
            if self.row_frames == self.frames_per_row:
                self._close_row()

    def _close_row(self) -> None:
        assert self.edges is not None  # rows are kept only for a waterfall
        row_db = 10 * np.log10(self.row_sum / self.row_frames)
        self.rows.append(np.maximum.reduceat(row_db, self.edges).astype(np.float32))
        self.row_sum[:] = 0
        self.row_frames = 0

    def mean_db(self) -> npt.NDArray[np.float32]:
        return (10 * np.log10(self.power_sum / self.frames)).astype(np.float32)

    def waterfall(self) -> tuple[Optional[npt.NDArray[np.float32]],
                                 Optional[npt.NDArray[np.int_]]]:
        if self.edges is None:
            return None, None
        if self.row_frames:
            self._close_row()
        centres = (self.edges + np.append(self.edges[1:], len(self.power_sum)) - 1) // 2
        return np.array(self.rows, np.float32), centres


def find_peaks(freqs: npt.ArrayLike, level_db: npt.ArrayLike,
               count: int = 5) -> list[tuple[float, float]]:
    """The strongest distinct signals: [(frequency, dB)], strongest first.

    Nulls between window sidelobes are filled first (a running maximum over the
    sidelobe spacing), so only a peak that stands out of its surroundings by
    more than the floor's own ripple, and within DYNAMIC_RANGE_DB of the
    strongest bin, counts.

    Parameters
    ----------
    freqs, level_db : array_like
        A spectrum: each bin's frequency (Hz) and level (dB).
    count : int
        At most this many peaks.

    Returns
    -------
    list of (float, float)
        (frequency, level) of each peak, strongest first.

    Raises
    ------
    ImportError
        Without SciPy.
    """
    from scipy.signal import find_peaks as _scipy_peaks  # type: ignore[import-untyped]

    level = np.asarray(level_db, np.float64)
    filled = np.max(np.lib.stride_tricks.sliding_window_view(np.pad(level, 2, mode="edge"), 5),
                    axis=1)
    ripple = float(np.median(np.abs(np.diff(filled))))  # of the floor, once the nulls are filled
    found, props = _scipy_peaks(filled, prominence=max(6.0, 8 * ripple))
    found = found[filled[found] >= filled.max() - DYNAMIC_RANGE_DB]
    order = np.argsort(-filled[found], kind="stable")
    at = np.asarray(freqs)
    peaks = []
    for i in found[order][:count]:
        lo, hi = max(0, i - 2), min(len(level), i + 3)
        best = lo + int(np.argmax(level[lo:hi]))
        peaks.append((float(at[best]), float(level[best])))
    return peaks


def _next_pow_two(n: int) -> int:
    from vexmor.numerics import next_pow_two

    return next_pow_two(n)


def acquisition_nfft(fs: float, symbol_rate: float, resolution: float = 0.0,
                     zero_pad: int = 4) -> int:
    """The transform length CarrierAcquisition uses for these settings (its documented rule)."""
    step = resolution if resolution > 0 else symbol_rate / 10
    n_fft = max(2, math.floor(fs / step + 0.5))
    return _next_pow_two(n_fft * zero_pad)


def check_acquisition(fs: float, num_samples: int, symbol_rate: float,
                      resolution: float = 0.0) -> None:
    """Refuse acquisition settings this capture cannot serve.

    Parameters
    ----------
    fs : float
        The capture's sample rate (Hz).
    num_samples : int
        The capture's length in samples (0: unknown, not checked).
    symbol_rate : float
        The signal's symbol rate (Hz).
    resolution : float
        The transform's bin spacing (Hz); 0 for a tenth of the symbol rate.

    Raises
    ------
    ValueError
        Naming the setting and its valid range.
    """
    if symbol_rate > fs:
        raise ValueError(f"symbol rate {hz(symbol_rate)} is above what the capture can carry: "
                         f"at most the sample rate {hz(fs)}")
    step = resolution if resolution > 0 else symbol_rate / 10
    if step > fs / 2:
        raise ValueError(f"resolution {hz(step)} is coarser than the capture allows: at most "
                         f"{hz(fs / 2)} (half the sample rate)")
    if num_samples and fs / step > num_samples:
        raise ValueError(f"resolution {hz(step)} needs blocks longer than the capture "
                         f"({num_samples} samples): at least {hz(fs / num_samples)}")


def acquire_carrier(capture: SampleSource, fs: float, symbol_rate: float, resolution: float = 0.0,
                    template: Optional[Callable[[int], npt.ArrayLike]] = None,
                    on_samples: OnSamples = None, **options: Any) -> Acquisition:
    """Fold the capture into CarrierAcquisition until it fires; returns an :class:`Acquisition`.

    Parameters
    ----------
    capture : Capture or Reader
        Anything with the reader's ``read(count, out=)`` and ``num_samples``;
        read from where it stands.
    fs : float
        The capture's sample rate (Hz).
    symbol_rate : float
        The signal's symbol rate (Hz).
    resolution : float
        The transform's bin spacing (Hz); 0 for a tenth of the symbol rate.
    template : callable, optional
        ``template(nfft)`` builds the expected power spectrum for the transform
        length.
    on_samples : callable, optional
        Called with the number of samples after each read (progress).
    **options
        Further ``CarrierAcquisition`` keywords.

    Returns
    -------
    Acquisition

    Raises
    ------
    ValueError
        For settings the capture cannot serve (see ``check_acquisition``) or
        that the acquisition cannot be built with.
    """
    from vexmor.acquire import CarrierAcquisition

    check_acquisition(fs, capture.num_samples, symbol_rate, resolution)
    if template is not None:
        nfft = acquisition_nfft(fs, symbol_rate, resolution, options.get("zero_pad", 4))
        options["psd_template"] = template(nfft)
    try:
        acq = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=symbol_rate,
                                 resolution_hz=resolution, **options)
    except MemoryError as error:
        from ._refusal import refusal
        raise refusal(error, f"no acquisition for symbol rate {hz(symbol_rate)} at {hz(fs)}") \
            from None
    samples = 0
    with acq:
        for block in _blocks(capture, READ_BLOCK, on_samples):
            acq.steps(block)
            samples += len(block)
            if acq.ready:
                break
        return Acquisition(acq.residual_hz if acq.ready else None, fs / acq.nfft,
                           acq.n_blocks, samples)


def sinc2_template(freqs_hz: Floats, symbol_rate: float) -> Floats:
    """Power spectrum of rectangular pulses at ``symbol_rate`` (the acquisition's default)."""
    shape: Floats = np.sinc(freqs_hz / symbol_rate) ** 2
    return shape


def refine_carrier(capture: Rewindable, fs: float, symbol_rate: float, coarse_hz: float,
                   search_hz: float, samples: int,
                   spectrum: Optional[Callable[[Floats], npt.ArrayLike]] = None,
                   min_symbols: int = 16384) -> tuple[float, float]:
    """A finer carrier estimate around ``coarse_hz``: returns (hz, resolution_hz).

    Averages the power spectrum of the first ``samples`` samples (at least
    ``min_symbols`` symbols' worth where the capture has them) in segments of
    at least 32 samples per symbol, zero-padded four times, correlates it with
    the expected shape ``spectrum(freqs_hz)`` (default: rectangular pulses) at every lag
    within ``search_hz`` of the coarse value, and interpolates the peak. The
    estimate depends on how much signal it sees, not on the coarse resolution.

    Parameters
    ----------
    capture : Capture or Reader
        Rewound with ``reset()`` and read from its start.
    fs, symbol_rate : float
        The capture's sample rate and the signal's symbol rate (Hz).
    coarse_hz, search_hz : float
        The coarse estimate and how far from it to look (Hz).
    samples : int
        Samples to average (more where ``min_symbols`` asks for them).
    spectrum : callable, optional
        ``spectrum(freqs_hz)``: the expected power spectrum shape.
    min_symbols : int
        Symbols' worth of samples read at least, where the capture has them.

    Returns
    -------
    tuple of float
        (carrier, resolution), both in Hz.

    Raises
    ------
    ValueError
        When the capture is too short for one segment.
    """
    shape_of = spectrum or (lambda f: sinc2_template(f, symbol_rate))
    seg = _next_pow_two(max(64, math.ceil(32 * fs / symbol_rate)))
    nfft = 4 * seg
    want = max(samples, math.ceil(min_symbols * fs / symbol_rate), 2 * seg)
    capture.reset()
    x = capture.read(min(want, max(REFINE_MAX_SAMPLES, 2 * seg)))
    if len(x) < seg:
        raise ValueError(f"the capture is too short to refine ({len(x)} samples, need {seg})")
    segments = np.lib.stride_tricks.sliding_window_view(x, seg)[::seg // 2]  # 50 % overlap
    window = np.hanning(seg)
    psd = np.zeros(nfft)
    for first in range(0, len(segments), 256):  # a bounded batch of transforms at a time
        batch = segments[first:first + 256].astype(np.complex128) * window
        psd += np.sum(np.abs(np.fft.fft(batch, nfft, axis=1)) ** 2, axis=0)
    psd = np.fft.fftshift(psd / len(segments))
    bin_hz = fs / nfft
    freqs = (np.arange(nfft) - nfft // 2) * bin_hz
    shape = np.asarray(shape_of(freqs))
    # score[k] = sum_f psd(f) shape(f - k bins), a circular correlation
    score = np.real(np.fft.ifft(np.fft.fft(psd) * np.conj(np.fft.fft(shape))))
    lags = np.fft.fftfreq(nfft, 1 / nfft)
    near = np.flatnonzero(np.abs(lags * bin_hz - coarse_hz) <= search_hz)
    k = near[np.argmax(score[near])]
    f, g, l = score[k - 1], score[k], score[(k + 1) % nfft]
    m = f - 2 * g + l
    delta = 0.5 * (f - l) / m if m != 0 else 0.0
    return float((lags[k] + delta) * bin_hz), bin_hz
