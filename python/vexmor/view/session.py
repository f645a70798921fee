"""One connected page: its own sample source and Specan, a playback clock, and flow control.

Every sample played is analysed: the source is fed to the analyzer in blocks short
enough that each yields at most one frame, and the frames made while the clock
advances one tick are combined into one row (power average and peak per bin), so a
burst shorter than a row shows at every playback speed. The analyzer and the source
run on one worker thread of the session (the analyzer releases the interpreter
lock), so the event loop only moves messages. The page acknowledges every row it
has taken; at most WINDOW rows are unacknowledged, and rows made while the page is
behind are merged into the one waiting to go, so a slow page gets fewer, longer rows.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import math
import pathlib
import struct
from typing import Any, Awaitable, Callable, Optional, TypeVar, Union

import numpy as np

from vexmor.measure import make_specan, shown_span

from . import controls
from . import export as _export
from .live import LiveViewSource, rate_choices
from .overlap import Overlapped
from .overview import Overview
from .recording import RecordingStatus
from .rows import Row
from .source import FileSource

Source = Union[FileSource, LiveViewSource]
Message = dict[str, Any]
SendJson = Callable[[Message], Awaitable[None]]
SendBytes = Callable[[bytes], Awaitable[None]]
T = TypeVar("T")

WINDOW = 3                    # rows in flight to the page
FRAME_INTERVAL = 1 / 30       # playback clock tick (real time and x10)
MAX_CATCH_UP = 0.25           # seconds of capture one tick may make up after a stall
LIVE_CATCH_UP = 1.0           # seconds of a live stream one tick may take: all that has arrived
STATUS_INTERVAL = 0.2
CHUNK = 1 << 16               # samples per read at most
MAX_FRAME_RATE = 4000         # frames per second of capture at most (short segments are grouped)
SETTLE_SAMPLES = 8192         # fed ahead of a frame made at a seek, for the decimator's start-up
SETTLE_OUTPUT = 64            # ... and at least this many decimated samples
MAX_PAGE_BYTES = 16 << 20     # analyzer memory one page's geometry may take
FINISHED = ("end", "eof")     # the capture has no more samples to show
# time s (end of the row), first bin Hz, bin step Hz, row number, row length s, segments
FRAME_HEADER = struct.Struct("<6d")
# overview rows: -1, first row, row count, rows in all, first bin Hz, bin step Hz
OVERVIEW_INTERVAL = 0.25
OVERVIEW_CACHE = 4
OVERVIEW_MESSAGE_BYTES = 1 << 20   # overview rows go out in messages of about this size


def default_settings(fs: float, fc: float) -> dict[str, Any]:
    """The settings a page starts with: the whole band, the RBW 1/320 of the rate.

    Parameters
    ----------
    fs, fc : float
        Sample rate and centre frequency, Hz.

    Returns
    -------
    dict
        Control name to value.
    """
    span = shown_span(fs)
    return {"center": fc, "span": span, "rbw": fs / 320, "navg": 1, "window": "kaiser",
            "ref_level": 0.0, "offset_db": 0.0, "playing": True, "speed": "1", "time": 0.0}


ANALYZER_CONTROLS = ("span", "rbw", "navg", "window", "offset_db")
# what a new sample rate leaves as it was (the rest starts over at the new rate)
RATE_KEEPS = ("navg", "window", "ref_level", "offset_db", "playing", "speed", "gain")
NO_RECORD_DIR = "this screen was started without --export-dir: it has nowhere to record"


def page_bytes(specan: Overlapped) -> int:
    """Memory the analyzers of one page may grow to: their pending groups and transform buffers.

    Parameters
    ----------
    specan : Overlapped
        The page's analyzers.

    Returns
    -------
    int
        Bytes.
    """
    return 2 * (8 * specan.n * specan.navg + 48 * specan.nfft) + 16 * CHUNK


class Session:
    """The capture as one page sees it; ``close()`` releases everything it holds.

    ``source`` replaces the capture file with any object that reads samples (see
    ``source.py``); the caller keeps it and closes it. Without one, the file at
    ``path`` is opened, and closed with the session. A source with ``want_centre``
    (a live stream) is asked to tune whenever the page moves the centre or the span,
    and the analyzer is rebuilt for the source's new ``fc`` once its samples arrive.

    Parameters
    ----------
    path : pathlib.Path
        The capture file (a live source's name when ``source`` is given).
    follow : bool
        Show the file as a writer grows it.
    send_json, send_bytes : coroutine functions
        Send a message, or a row, to the page.
    export_dir : pathlib.Path, optional
        Where exports go.
    source : FileSource or LiveViewSource, optional
        Read in place of the file.
    options : dict, optional
        The ``open_capture`` keywords.
    record_dir : pathlib.Path, optional
        Where a live source may be recorded (None: it may not).
    """

    def __init__(self, path: pathlib.Path, follow: bool, send_json: SendJson,
                 send_bytes: SendBytes, export_dir: Optional[pathlib.Path] = None,
                 source: Optional[Source] = None, options: Optional[dict[str, Any]] = None,
                 record_dir: Optional[pathlib.Path] = None) -> None:
        self.path = path
        self.follow = follow
        self.export_dir = export_dir
        self.record_dir = record_dir    # where a live source may be recorded (None: nowhere)
        self.options = options
        self._send_json = send_json
        self._send_bytes = send_bytes
        self._owns_source = source is None
        self.source: Source = source if source is not None else FileSource(path, follow, options)
        self.fs, self.fc = self.source.fs, self.source.fc
        self.info = self.source.describe()
        self.settings = default_settings(self.fs, self.fc)
        if self.info.get("gains"):            # a device whose gain the page may set
            self.settings["gain"] = self.info.get("gain")
        if self.info.get("rates"):            # a device whose rate the page may set
            self.settings["rate"] = self.fs
        self.specan = self._build(self.settings)
        self.position = 0           # next sample the analyzer reads
        self.ending = "none"        # none, end (of a finished capture), waiting, eof (writer done)
        self.credits = WINDOW
        self.frames_sent = 0
        self.frames_made = 0
        self.samples_analysed = 0   # every sample fed to the analyzer, across seeks
        self._clock = (0, 0.0)      # (sample, seconds) where the rate in force began
        live = self._live()
        self._lost_before = live.lost if live is not None else 0   # not this page's
        self._row = self._new_row()
        self._held: Optional[Row] = None   # the rows not yet sent for want of credit, merged
        self._shown: Optional[Row] = None  # the last row sent, for a trace export
        self._exports: set[asyncio.Future[None]] = set()
        self._switches: set[asyncio.Future[None]] = set()   # Record and Stop being carried out
        # finished overviews by geometry, newest last
        self._overviews: dict[tuple[Any, ...], Overview] = {}
        self._overview: Optional[Overview] = None       # the one being computed or sent
        self._overview_task: Optional[asyncio.Future[None]] = None
        self._overview_pool = concurrent.futures.ThreadPoolExecutor(
            1, thread_name_prefix="vexmor-overview")
        self._pending: dict[str, Any] = {}   # accepted changes the pump has not applied yet
        self._wake = asyncio.Event()
        self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="vexmor-view")
        self._buf = np.empty(CHUNK, np.complex64)
        self._last_status: Optional[float] = None

    # --- the analyzer -----------------------------------------------------------------
    def _build(self, s: dict[str, Any]) -> Overlapped:
        """The one place the screen makes its analyzer (two, half a segment apart: see
        ``overlap.py``). Short segments of a fast capture are grouped so that a second of it
        makes at most MAX_FRAME_RATE frames per analyzer."""
        probe = make_specan(self.fs, s["span"], s["rbw"], src_center=self.fc, center=s["center"],
                            offset_db=s["offset_db"], window=s["window"], navg=s["navg"])
        group = math.ceil(self.fs / MAX_FRAME_RATE / (probe.n * s["navg"] * self.fs / probe.fs_out))
        probe.destroy()
        return Overlapped(lambda: make_specan(
            self.fs, s["span"], s["rbw"], src_center=self.fc, center=s["center"],
            offset_db=s["offset_db"], window=s["window"], navg=s["navg"] * max(1, group)), self.fs)

    def samples_per_frame(self) -> int:
        """Input samples behind one frame."""
        sa = self.specan
        return int(np.ceil(sa.n * sa.navg * self.fs / sa.fs_out))

    def _feed(self) -> int:
        """Input samples per analyzer call: few enough that no call makes two frames."""
        sa = self.specan
        return max(1, min(CHUNK, int(0.9 * sa.n * sa.navg * self.fs / sa.fs_out) - 4))

    def _new_row(self) -> Row:
        return Row(self.specan.display_size, self.seconds(self.position))

    def length(self) -> int:
        """Samples the screen can play (grows while a followed capture is written)."""
        known = self.source.length()
        return self.position if known is None else known

    def geometry(self) -> dict[str, Any]:
        """The display's bins: count, first frequency and step (Hz), RBW and its limits,
        segment length (s) and segments per frame."""
        sa = self.specan
        step = sa.fs_out / sa.nfft
        first = sa.center - (sa.display_size - 1) / 2 * step
        lo, hi = controls.rbw_range(self.fs, self.settings["span"])
        return {"bins": sa.display_size, "first": first, "step": step, "rbw_effective": sa.rbw,
                "rbw_min": lo, "rbw_max": hi, "segment_s": sa.n / sa.fs_out,
                "frame_segments": sa.navg}

    # --- runs on the worker thread ----------------------------------------------------
    def _advance(self, count: int) -> tuple[int, str]:
        """Analyse up to count samples into the current row; returns (samples read, ending)."""
        done, ending, feed, row = 0, "none", self._feed(), self._row
        while done < count:
            want = min(feed, count - done)
            block, why = self.source.read(want, self._buf[:want])
            if self.source.fc != self.fc or self.source.fs != self.fs:
                self._follow_source(self.position + done)
                feed = self._feed()
                # the frames made before the retune are on the old frequency axis
                row = self._row = Row(self.specan.display_size,
                                      self.seconds(self.position + done))
            if len(block):
                self.samples_analysed += len(block)
                for frame in self.specan.execute(block):
                    row.add(frame)
            done += len(block)
            if len(block) < want:
                if len(block) == 0:
                    ending = why
                break
        row.end = self.seconds(self.position + done)
        return done, ending

    def seconds(self, position: int) -> float:
        """Time of sample ``position`` since the first one, s (a live source's rate may
        have changed on the way)."""
        start, at = self._clock
        return at + (position - start) / self.fs

    def _follow_source(self, position: int) -> None:
        """The source delivers samples at a new centre or rate from sample ``position``
        on: a new analyzer for it. A band shown that the new centre no longer receives
        moves with it (a retune not asked for by this page); a new rate shows its whole
        band again."""
        moved, self.fc = self.source.fc - self.fc, self.source.fc
        s = self.settings
        if self.source.fs != self.fs:
            self._clock = (position, self.seconds(position))
            self.fs = self.source.fs
            kept = {k: s[k] for k in RATE_KEEPS if k in s}
            s.update(default_settings(self.fs, self.fc), **kept)
            s["rate"] = self.fs
        elif abs(s["center"] - self.fc) + s["span"] / 2 > self.fs / 2:
            s["center"] += moved
        old, self.specan = self.specan, self._build(self.settings)
        old.destroy()

    def _refresh(self) -> tuple[int, str]:
        """A row of the samples just before the current position (after a change while paused)."""
        settle = max(SETTLE_SAMPLES, int(SETTLE_OUTPUT * self.fs / self.specan.fs_out))
        frame = self.samples_per_frame()
        start = max(0, self.position - frame - frame // 8 - settle)
        self.source.seek(start)
        self.specan.reset()
        target, self.position = self.position, start
        lead = max(0, target - start - frame - frame // 8)
        done, _ = self._advance(lead)
        self.position += done
        self._row = self._new_row()   # frames of the settling samples are not shown
        done, ending = self._advance(target - self.position)
        return done, ending

    def _skip(self, count: int) -> tuple[int, str]:
        """Reads (and records) like ``_advance`` but shows nothing: a paused live page."""
        done, ending = self._advance(count)
        self._row = self._new_row()
        return done, ending

    def _release(self) -> None:
        live = self._live()
        if live is not None:
            live.stop_recording("the page closed")
        self.specan.destroy()
        if self._owns_source:
            self.source.close()

    # --- the event loop side ----------------------------------------------------------
    async def _on_worker(self, fn: Callable[..., T], *args: Any) -> T:
        return await asyncio.get_running_loop().run_in_executor(self._worker, fn, *args)

    def hello(self) -> Message:
        """The "info" message: the capture, the controls and their limits."""
        limits = self._limits()
        return {"type": "info", "capture": dict(self.info, fs=self.fs, fc=self.fc,
                                                samples=self.length()),
                "follow": self.follow, "seekable": self.source.seekable,
                "controls": limits, "window": WINDOW, "record": self._can_record()}

    def _can_record(self) -> dict[str, Any]:
        """Whether the page may record, and why not ("" when it may)."""
        if self._live() is None:
            return {"available": False, "why": "only a live source can be recorded"}
        if self.record_dir is None:
            return {"available": False, "why": NO_RECORD_DIR}
        return {"available": True, "why": "", "directory": str(self.record_dir)}

    def _live(self) -> Optional[LiveViewSource]:
        return self.source if isinstance(self.source, LiveViewSource) else None

    def _limits(self) -> dict[str, controls.Rule]:
        known = self.source.length()
        table = controls.limits(self.fs, self.fc, (known or 0) / self.fs)
        if not self.source.seekable:
            del table["time"]
        if self.info.get("gains"):
            low, high = self.info["gains"]
            table["gain"] = {"kind": "number", "min": low, "max": high}
        live = self._live()
        if live is not None:
            low, high = live.centre_range()
            table["center"] = dict(table["center"], min=low, max=high)
        if "rate" in self.settings:
            choices = rate_choices(self.info["rates"], self.fs)
            table["rate"] = {"kind": "choice", "choices": choices}
        return table

    def state(self) -> Message:
        """The "state" message: the settings in force and the display's geometry."""
        return {"type": "state", "settings": self.settings, "geometry": self.geometry()}

    def status(self) -> Message:
        """The "status" message: where playback is, what was sent, what is recorded."""
        live = self._live()
        return {"type": "status", "time": self.seconds(self.position), "samples": self.length(),
                "fc": self.fc,
                "playing": self.settings["playing"], "ending": self.ending,
                "frames_sent": self.frames_sent, "frames_made": self.frames_made,
                "analysed": self.samples_analysed,
                "lost": live.lost - self._lost_before if live is not None else 0,
                "recording": live.recording_status() if live is not None else None}

    def _check_memory(self, settings: dict[str, Any]) -> None:
        """Refuses a geometry whose analyzer would take more than MAX_PAGE_BYTES."""
        probe = self._build(settings)
        try:
            need = page_bytes(probe)
        finally:
            probe.destroy()
        if need > MAX_PAGE_BYTES:
            raise controls.ControlError(
                f"this span, RBW and average would take {need / 2**20:.0f} MB; a page may take "
                f"{MAX_PAGE_BYTES / 2**20:.0f} MB: raise the RBW or lower the average")

    def receive(self, text: str) -> Optional[str]:
        """Check one page message; returns the error to show, or None once it is accepted."""
        try:
            message = controls.parse(text)
            if message["type"] == "export":
                if self._exports:
                    raise controls.ControlError("export: one is being written; wait for it")
                task = asyncio.ensure_future(self._export(message))
                self._exports.add(task)
                task.add_done_callback(self._exports.discard)
                return None
            if message["type"] == "record":
                self._ask_recording(message["on"])
                return None
            if message["type"] == "ack":
                self.credits = min(WINDOW, self.credits + 1)
                if self.settings["speed"] != "max" and self._held is None:
                    return None   # the clock, not the page, paces real-time playback
            else:
                table = self._limits()
                current = dict(self.settings, **self._pending)
                changes = controls.check_values(message["values"], table, current, self.fs)
                if "rate" in changes and changes["rate"] != current["rate"] and self._recording():
                    raise controls.ControlError("rate: a recording has one sample rate; "
                                                "stop recording first")
                if any(k in changes and changes[k] != current[k] for k in ANALYZER_CONTROLS):
                    self._check_memory(dict(current, **changes))
                self._pending.update(changes)   # a newer seek replaces one not yet made
        except controls.ControlError as e:
            return str(e)
        self._wake.set()
        return None

    async def _apply(self, changes: dict[str, Any]) -> None:
        """Put accepted changes in force between two steps of the pump."""
        s = dict(self.settings, **changes)
        refresh = False
        regeometry = False
        tuned = False
        if s["center"] != self.settings["center"] or s["span"] != self.settings["span"]:
            tuned = await self._want_centre(s)
        if tuned:
            refresh = regeometry = True    # the new analyzer comes with the new centre's samples
        elif any(s[k] != self.settings[k] for k in ANALYZER_CONTROLS):
            old, self.specan = self.specan, self._build(s)
            old.destroy()
            refresh = regeometry = True
        elif s["center"] != self.settings["center"]:
            self.specan.retune(s["center"])
            refresh = regeometry = True
        live = self._live()
        if "rate" in changes and changes["rate"] != self.settings["rate"] and live is not None:
            try:
                await self._on_worker(live.set_rate, float(changes["rate"]))
            except ValueError as e:
                await self._send_json({"type": "error", "message": f"rate: {e}"})
            s["rate"] = self.settings["rate"]   # in force once the samples at it arrive
        if "gain" in changes and live is not None:
            try:
                await self._on_worker(live.set_gain, changes["gain"])
            except ValueError as e:
                await self._send_json({"type": "error", "message": f"gain: {e}"})
                s["gain"] = self.settings["gain"]
        if "time" in changes:
            index = min(int(round(changes["time"] * self.fs)), self.length())
            try:
                await self._on_worker(self.source.seek, index)
            except ValueError as e:   # a followed capture that shrank under us
                await self._send_json({"type": "error", "message": f"time: {e}"})
            else:
                self.specan.reset()
                self.position = index
                self.ending = "none"
                refresh = True
        if changes.get("playing") and not self.settings["playing"] and self.ending in FINISHED \
                and self.source.seekable:
            await self._on_worker(self.source.seek, 0)   # play at the end starts over
            self.specan.reset()
            self.position, self.ending = 0, "none"
            refresh = True
        s["time"] = self.seconds(self.position)
        self.settings = s
        if refresh:
            self._row = self._new_row()
        await self._send_json(self.state())
        if regeometry:
            self._start_overview()
        if refresh and not s["playing"] and self.source.seekable:   # a stream has no past to show
            await self._step(self._refresh)

    # --- recording a live source ---------------------------------------------------------
    def _recording(self) -> bool:
        live = self._live()
        return live is not None and live.recording is not None

    def _ask_recording(self, on: bool) -> None:
        """Checks a Record or Stop from the page; the worker starts or stops it."""
        can = self._can_record()
        if on and not can["available"]:
            raise controls.ControlError(f"record: {can['why']}")
        task = asyncio.ensure_future(self._switch_recording(on))
        self._switches.add(task)
        task.add_done_callback(self._switches.discard)

    async def _switch_recording(self, on: bool) -> None:
        live, directory = self._live(), self.record_dir
        if live is None or directory is None:
            return
        status: Optional[RecordingStatus]
        try:
            if on:
                status = await self._on_worker(live.start_recording, directory)
            else:
                status = await self._on_worker(live.stop_recording, "stopped")
        except (ValueError, OSError) as e:
            text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
            await self._send_json({"type": "error", "message": f"record: {text}"})
            return
        if status is not None:
            await self._send_json(dict(status, type="recording"))
        await self._send_status(force=True)

    async def _report_ended_recordings(self, live: LiveViewSource) -> None:
        """Tells the page of recordings the source ended (its end, a new rate, a full disk)."""
        while live.ended_recordings:
            status = live.ended_recordings.pop(0)
            await self._send_json(dict(status, type="recording"))

    async def _want_centre(self, s: dict[str, Any]) -> bool:
        """Asks a live source to tune for the band the page wants; True when it retuned."""
        live = self._live()
        if live is None:
            return False
        try:
            return await self._on_worker(live.want_centre, s["center"], s["span"])
        except ValueError as e:   # the device refused the frequency
            await self._send_json({"type": "error", "message": f"center: {e}"})
            return False

    async def _export(self, message: Message) -> None:
        """Writes what the page asked for into the export directory; tells the page the name."""
        try:
            if self.export_dir is None:
                raise _export.ExportError("this screen was started without an export directory")
            if message["what"] == "trace":
                if self._shown is None:
                    raise _export.ExportError("there is no trace to export yet")
                row = self._shown
                assert row.key is not None
                first, step, _, _ = row.key
                names = await self._on_worker(_export.trace_to_csv, self.info, self.export_dir,
                                              first, step, row.average_db(), row.peak, row.end)
            else:
                if not self.source.seekable or self.follow:
                    raise _export.ExportError("only a finished capture file can be sliced")
                names = await self._on_worker(
                    _export.slice_to_sigmf, self.path, self.info, self.export_dir,
                    message["start"], message["end"], message["low"], message["high"])
        except (_export.ExportError, OSError) as e:
            text = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
            await self._send_json({"type": "error", "message": f"export: {text}"})
            return
        await self._send_json({"type": "exported", "name": names[0], "files": names})

    # --- the overview -------------------------------------------------------------------
    def _overview_key(self) -> tuple[Any, ...]:
        s = self.settings
        return tuple(s[k] for k in ("center", "span", "rbw", "navg", "window", "offset_db"))

    def _start_overview(self) -> None:
        """Computes (or takes from the cache) the overview at the geometry in force."""
        if not self.source.seekable or self.follow:
            return
        self._stop_overview()
        key = self._overview_key()
        overview = self._overviews.pop(key, None)
        if overview is None:
            settings = dict(self.settings)
            overview = Overview(self.path, lambda: self._build(settings), self.fs, self.length(),
                                self.options)
            overview.future = asyncio.get_running_loop().run_in_executor(self._overview_pool,
                                                                         overview.run)
        self._overviews[key] = overview
        while len(self._overviews) > OVERVIEW_CACHE:
            stale = self._overviews.pop(next(iter(self._overviews)))
            stale.cancelled.set()
        self._overview = overview
        # the geometry is read now, between two steps: while the publisher runs, the
        # worker may be inside the analyzer, which refuses a second caller
        self._overview_task = asyncio.ensure_future(self._send_overview(overview,
                                                                        self.geometry()))

    def _stop_overview(self) -> None:
        if self._overview_task is not None:
            self._overview_task.cancel()
        if self._overview is not None and self._overview.rows_done < self._overview.rows:
            self._overview.cancelled.set()        # unfinished: not worth keeping
            self._overviews = {k: v for k, v in self._overviews.items()
                               if v is not self._overview}
        self._overview = self._overview_task = None

    async def _send_overview(self, overview: Overview, g: dict[str, Any]) -> None:
        try:
            await self._publish_overview(overview, g)
        except ConnectionError:   # the page went away
            pass

    async def _publish_overview(self, overview: Overview, g: dict[str, Any]) -> None:
        sent = 0
        most = max(1, OVERVIEW_MESSAGE_BYTES // (8 * g["bins"]))   # rows per message
        while True:
            finished = overview.future.done()
            done = min(overview.rows_done, sent + most)
            if done > sent:
                header = FRAME_HEADER.pack(-1.0, sent, done - sent, overview.rows,
                                           g["first"], g["step"])
                await self._send_bytes(header + overview.average[sent:done].tobytes()
                                       + overview.peak[sent:done].tobytes())
                sent = done
            await self._send_json({"type": "overview", "rows": overview.rows, "done": sent,
                                   "length_s": overview.total / self.fs,
                                   "error": overview.error})
            if finished and sent >= overview.rows_done:
                return
            if sent >= overview.rows_done:
                await asyncio.sleep(OVERVIEW_INTERVAL)

    async def _send_status(self, force: bool = False) -> None:
        loop = asyncio.get_running_loop()
        now = loop.time()
        if force or self._last_status is None or now - self._last_status >= STATUS_INTERVAL:
            self._last_status = now
            await self._send_json(self.status())

    async def _step(self, fn: Callable[..., tuple[int, str]], *args: Any) -> None:
        fc, fs = self.fc, self.fs
        done, ending = await self._on_worker(fn, *args)
        self.position += done
        if self.fs != fs:   # a live source's new rate: new limits for every control
            await self._send_json(self.hello())
        if self.fc != fc or self.fs != fs:   # the page learns the new geometry
            await self._send_json(self.state())
        live = self._live()
        if live is not None:
            await self._report_ended_recordings(live)
        row = self._row
        if row.frames:
            self.frames_made += 1
            g = self.geometry()   # kept with the row: the settings may change before it goes
            row.key = (g["first"], g["step"], g["bins"], self.specan.navg)
            self._row = self._new_row()
            if self._held is not None and self._held.key == row.key:
                self._held.merge(row)
            else:
                self._held = row
            await self._send_held()
        changed = ending != self.ending
        self.ending = ending
        if ending in FINISHED:
            self.settings["playing"] = False
        await self._send_status(force=changed)

    async def _send_held(self) -> None:
        """Sends the held row if the page has credit; a paused screen then still
        shows the row made after its last change once the page catches up."""
        if self._held is None or self.credits == 0:
            return
        row, self._held = self._held, None
        self._shown = row
        self.credits -= 1
        self.frames_sent += 1
        assert row.key is not None
        first, step, _, navg = row.key
        header = FRAME_HEADER.pack(row.end, first, step, self.frames_sent, row.end - row.start,
                                   row.frames * navg)
        await self._send_bytes(header + row.average_db().tobytes() + row.peak.tobytes())

    async def run_pump(self) -> None:
        """Plays the capture at the chosen speed until cancelled."""
        loop = asyncio.get_running_loop()
        await self._send_json(self.state())
        self._start_overview()
        last = tick = loop.time()
        while True:
            # cleared before anything is looked at: a message that arrives while this
            # pass awaits leaves the event set, so the wait below returns at once
            self._wake.clear()
            if self._pending:
                changes, self._pending = self._pending, {}
                await self._apply(changes)
                last = loop.time()
            await self._send_held()
            s = self.settings
            if not s["playing"] and self._recording():
                # the display holds still, the recording goes on: read, show nothing
                await self._send_status()
                try:
                    await asyncio.wait_for(self._wake.wait(), FRAME_INTERVAL)
                except asyncio.TimeoutError:
                    pass
                await self._step(self._skip, int(round(LIVE_CATCH_UP * self.fs)))
                last = loop.time()
                continue
            if not s["playing"]:
                await self._send_status(force=True)
                await self._wake.wait()
                last = loop.time()
                continue
            if s["speed"] == "max":
                if self.credits == 0:   # as fast as the page takes frames: wait for it
                    await self._wake.wait()
                    continue
                await self._step(self._advance, self.samples_per_frame())
                last = loop.time()
                continue
            tick = max(tick + FRAME_INTERVAL, loop.time() - FRAME_INTERVAL)
            try:
                await asyncio.wait_for(self._wake.wait(), max(0.0, tick - loop.time()))
            except asyncio.TimeoutError:
                pass
            now = loop.time()
            seconds = min(now - last, MAX_CATCH_UP) * float(s["speed"])
            last = now
            if not self.source.seekable:   # a live stream: read until it has nothing waiting
                seconds = max(seconds, LIVE_CATCH_UP)
            await self._step(self._advance, int(round(seconds * self.fs)))

    async def close(self) -> None:
        """Releases the analyzer and the reader once the worker is idle."""
        for task in list(self._exports) + list(self._switches):
            task.cancel()
        self._stop_overview()
        for overview in self._overviews.values():
            overview.cancelled.set()
        self._overview_pool.shutdown(wait=False)
        await self._on_worker(self._release)
        self._worker.shutdown(wait=False)
