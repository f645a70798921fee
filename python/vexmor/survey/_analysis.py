"""The survey's work on one capture, run in worker processes.

A capture's spectrum is the mean of consecutive analyzer frames over its whole
band. The frames are grouped into at most ``MAX_ROWS`` rows (the waterfall's
rows); a row is always computed by one task, and the mean adds the row sums in
row order, so a capture split into ranges of rows gives the same numbers, to
the bit, as one pass over it.

Each range starts its analyzer ``warm_up(frame, history)`` samples early and
throws the frames of that lead-in away. At full span the analyzer mixes at 0 Hz
(the oscillator's phase never moves), its decimation chain needs ``history``
previous inputs (the core's own figure; none when nothing decimates) and the
power spectrum is reset for every frame. So that history rebuilds the exact
state, and rounding it up to whole frames keeps the frame grid where the
sequential pass has it.
"""
import contextlib
import dataclasses
import math
import os
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

import numpy as np
import numpy.typing as npt

from .._values import utc_datetime
from ..capture import CaptureError
from ._table import Record

if TYPE_CHECKING:
    from vexmor.analyzer import Specan
    from ..capture import Capture

MAX_ROWS = 64
# The default RBW: 1.9 bins of a 1024-sample segment, so the analyzer's Kaiser
# window gets a beta near 10.6 and a strong tone's sidelobes stay ~85 dB down
# instead of showing as signals of their own.
DEFAULT_RBW_PER_HZ = 1.9 / 1024
READ_FRAMES = 64
ACQUIRE_BLOCK = 65536
DB_TO_LN = np.float32(math.log(10) / 10)


@dataclasses.dataclass(frozen=True)
class Settings:
    """How each capture is analysed (the same for every capture of a survey)."""

    rbw: Optional[float] = None  # Hz; None: DEFAULT_RBW_PER_HZ times the capture's rate
    symbol_rate: Optional[float] = None  # Hz; None: no carrier acquisition
    fs: Optional[float] = None  # rate replacing the declared one
    sample_type: str = "auto"  # hint for raw and CSV captures
    # further open_capture keywords, as (name, value) pairs
    open_options: Tuple[Tuple[str, Any], ...] = ()
    chunk_samples: int = 1 << 22  # captures longer than this are split
    threshold_db: float = 10.0  # a bin over the floor by more than this is occupied
    image: bool = False  # return the waterfall rows for a thumbnail


@dataclasses.dataclass(frozen=True)
class Plan:
    """How a capture's frames are cut into rows and the rows into ranges."""

    frame: int  # samples per analyzer frame
    frames: int
    row_frames: int
    rows: int
    ranges: Tuple[Tuple[int, int], ...]

    def row_start(self, row: int) -> int:
        return row * self.row_frames * self.frame

    def row_stop(self, row: int) -> int:
        return min((row + 1) * self.row_frames, self.frames) * self.frame


def warm_up(frame: int, history: int) -> int:
    """Samples fed before a range so its first frame equals the sequential one."""
    return frame * math.ceil(history / frame)


def _open(path: str, settings: Settings) -> "Capture":
    from vexmor.capture import open_capture

    if not os.path.exists(path):
        raise CaptureError("no such file")
    try:
        return open_capture(path, sample_type=settings.sample_type, fs=settings.fs,
                            **dict(settings.open_options))
    except ValueError as e:
        raise CaptureError(str(e).replace(f"{path}: ", "", 1)) from None


def _metadata(reader: "Capture", settings: Settings) -> Record:
    fs = reader.fs if reader.fs > 0 else None
    n = reader.num_samples
    return {
        "format": reader.file_type,
        "sample_type": reader.sample_type,
        "rate_hz": fs,
        "centre_hz": reader.fc if reader.fc_source != "none" else None,
        "start_time": utc_datetime(reader.t0) if reader.t0_source != "none" else None,
        "samples": n,
        "duration_s": n / fs if fs else None,
    }


# Analyzers kept between the captures one worker process surveys: building one
# designs its filters, which costs more than analysing a small capture.
_ANALYZERS: "Dict[Tuple[float, float], Specan]" = {}
KEPT_ANALYZERS = 4


@contextlib.contextmanager
def _analyzer(meta: Record, settings: Settings) -> "Iterator[Specan]":
    """A Specan for the whole band of this capture, as good as new (reset if reused)."""
    from vexmor.measure import make_specan

    fs = meta["rate_hz"]
    if not fs or not math.isfinite(fs):
        raise CaptureError("the capture declares no sample rate (give one with --fs)")
    rbw = settings.rbw if settings.rbw is not None else fs * DEFAULT_RBW_PER_HZ
    sa = _ANALYZERS.pop((fs, rbw), None)
    if sa is None:
        try:  # span = fs: the whole band, no decimation; centres only label the bins
            sa = make_specan(fs, fs, rbw)
        except MemoryError as error:
            from .._refusal import refusal
            raise refusal(error, f"no analyzer for RBW {rbw:g} Hz at {fs:g} S/s",
                          CaptureError) from None
    else:
        sa.reset()
    try:
        yield sa
    finally:
        _ANALYZERS[(fs, rbw)] = sa
        while len(_ANALYZERS) > KEPT_ANALYZERS:
            _ANALYZERS.pop(next(iter(_ANALYZERS))).destroy()


def _plan(samples: int, frame: int, settings: Settings) -> Plan:
    frames = samples // frame
    if frames == 0:
        raise CaptureError(f"too short: {samples} samples, one analyzer frame needs {frame}")
    row_frames = -(-frames // MAX_ROWS)
    rows = -(-frames // row_frames)
    per_range = max(1, settings.chunk_samples // (row_frames * frame))
    ranges = tuple((r, min(r + per_range, rows)) for r in range(0, rows, per_range))
    return Plan(frame, frames, row_frames, rows, ranges)


def _geometry(sa: "Specan") -> Record:
    return {"rbw_hz": sa.rbw, "bin_hz": sa.fs_out / sa.nfft, "bins": sa.display_size}


def probe(path: str, settings: Settings) -> Record:
    """Metadata and plan of one capture; a capture that fits one range is done here.

    Returns {"meta", "plan", "summary"}: ``summary`` is the capture's result
    when it needs no split, else None and ``plan.ranges`` lists the ranges to
    run with ``analyse_range``. A capture that cannot be surveyed returns
    {"meta", "error"} with whatever metadata was read.
    """
    from ._summary import summarise

    meta: Record = {}
    try:
        with _open(path, settings) as reader:
            meta = _metadata(reader, settings)
            with _analyzer(meta, settings) as sa:
                if reader.trailing_bytes:
                    raise CaptureError(f"truncated: {reader.trailing_bytes} bytes after the "
                                       "last whole sample")
                if _declared_samples(reader) > meta["samples"]:
                    raise CaptureError(f"truncated: the samples end at {meta['samples']}")
                meta.update(_geometry(sa))
                plan = _plan(meta["samples"], sa.n * sa.navg, settings)
                if len(plan.ranges) > 1:
                    return {"meta": meta, "plan": plan, "summary": None}
                part = _run_range(reader, sa, meta, plan, 0, plan.rows)
        if settings.symbol_rate:
            part["carrier_hz"] = _acquire(path, meta, settings)
        return {"meta": meta, "plan": plan, "summary": summarise(meta, plan, [part], settings)}
    except CaptureError as e:
        return {"meta": meta, "error": str(e)}


def analyse_range(path: str, settings: Settings, meta: Record, plan: Plan, first: int,
                  stop: int) -> Record:
    """Row sums of rows ``first``..``stop`` - 1 of a split capture and the max-hold
    spectrum of their frames: {"first", "rows", "max_hold"}.

    The range holding row 0 also runs the carrier acquisition. Failure:
    {"error": message}.
    """
    try:
        with _open(path, settings) as reader, _analyzer(meta, settings) as sa:
            part = _run_range(reader, sa, meta, plan, first, stop)
        if first == 0 and settings.symbol_rate:
            part["carrier_hz"] = _acquire(path, meta, settings)
        return part
    except CaptureError as e:
        return {"error": str(e)}


def _declared_samples(reader: "Capture") -> int:
    """How many samples a finished BLUE capture's header says it holds (the
    reader counts only what the file holds); 0 when nothing is declared."""
    if reader.file_type != "blue":
        return 0
    size = reader.header.get("data_size") or 0
    bits = int("".join(ch for ch in reader.sample_type if ch.isdigit()))  # "ci16" -> 16
    per_sample = bits // 8 * (2 if reader.mode == "complex" else 1)
    if not 0 < size < float("inf"):
        return 0
    return int(size // per_sample)


def _read_exactly(reader: "Capture", buf: npt.NDArray[np.complex64], count: int,
                  position: int) -> npt.NDArray[np.complex64]:
    block = reader.read(count, out=buf)
    if len(block) < count:
        raise CaptureError(f"truncated: the samples end at {position + len(block)}")
    if not np.isfinite(block.view(np.float32)).all():
        raise CaptureError(f"non-finite samples within {position}..{position + count - 1} "
                           "(corrupt, or the wrong sample type)")
    return block


def _run_range(reader: "Capture", sa: "Specan", meta: Record, plan: Plan, first: int,
               stop: int) -> Record:
    frame = plan.frame
    start = plan.row_start(first)
    from vexmor._facts import geometry

    history = geometry(meta["rate_hz"], meta["rate_hz"], meta["rbw_hz"])["warm_up"]
    lead = min(start, warm_up(frame, history))
    buf = np.empty(frame * READ_FRAMES, np.complex64)
    frames = np.empty((READ_FRAMES, sa.display_size), np.float32)
    position = start - lead
    try:
        reader.seek(position)
    except ValueError:  # shorter now than when it was planned
        raise CaptureError(f"truncated: sample {position} is past the end") from None
    while position < start:  # warm-up: whole frames, discarded
        count = min(len(buf), start - position)
        block = _read_exactly(reader, buf, count, position)
        for i in range(0, count, frame):
            _frame(sa, block[i:i + frame], frames[0])
        position += count
    rows = np.zeros((stop - first, sa.display_size), np.float64)
    max_hold = np.full(sa.display_size, -np.inf, np.float32)
    row = first
    while row < stop:
        # One read holds whole rows, as many as fit, or the next part of a row
        # longer than the buffer. Either way each row's sum is made of the same
        # groups of frames whatever the range around it, so it is the same to the bit.
        row_end = plan.row_stop(row)
        last = row
        if row_end - position > len(buf):
            count = len(buf)
        else:
            while last + 1 < stop and plan.row_stop(last + 1) - position <= len(buf):
                last += 1
            count = plan.row_stop(last) - position
        block = _read_exactly(reader, buf, count, position)
        k = count // frame
        for i in range(k):
            _frame(sa, block[i * frame:(i + 1) * frame], frames[i])
        # 10 ** (dB / 10), in float32 (whose rounding is far below a display's
        # resolution), summed in float64
        power = np.exp(frames[:k] * DB_TO_LN).astype(np.float64)
        done = 0
        for r in range(row, last + 1):
            upto = (min(plan.row_stop(r), position + count) - position) // frame
            rows[r - first] += power[done:upto].sum(axis=0)
            done = upto
        np.maximum(max_hold, frames[:k].max(axis=0), out=max_hold)
        position += count
        if position == plan.row_stop(last):
            row = last + 1
    if stop == plan.rows:  # the tail after the last whole frame must be there too
        tail = meta["samples"] - position
        if tail:  # shorter than a frame, so it fits the buffer
            _read_exactly(reader, buf, tail, position)
    return {"first": first, "rows": rows, "max_hold": max_hold}


def _frame(sa: "Specan", samples: npt.NDArray[np.complex64],
           out: npt.NDArray[np.float32]) -> None:
    if sa.execute(samples, out=out) is None:
        raise RuntimeError("the analyzer did not complete a frame on a whole frame of samples")


def _acquire(path: str, meta: Record, settings: Settings) -> Optional[float]:
    """Residual carrier in Hz found from the capture's start, or None."""
    from vexmor.acquire import CarrierAcquisition
    assert settings.symbol_rate is not None   # asked for only when a rate is given

    try:
        acq = CarrierAcquisition(sample_rate_hz=meta["rate_hz"],
                                 symbol_rate_hz=settings.symbol_rate)
    except MemoryError as error:
        from .._refusal import refusal
        raise refusal(error, f"no acquisition for symbol rate {settings.symbol_rate:g} Hz",
                      CaptureError) from None
    buf = np.empty(ACQUIRE_BLOCK, np.complex64)
    with acq, _open(path, settings) as reader:
        while not acq.ready and acq.n_blocks < acq.max_n_blocks:
            block = reader.read(len(buf), out=buf)
            if len(block) == 0:
                break
            acq.steps(block)
        return acq.residual_hz if acq.ready else None
