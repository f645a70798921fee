"""One connected page: its own Reader and Specan, a playback clock, and flow control.

The analyzer and the reader run on one worker thread of the session (the
analyzer releases the interpreter lock), so the event loop only moves
messages. The page acknowledges every frame it has taken; at most WINDOW
frames are unacknowledged, and a frame made while the page is behind is
dropped, so a slow page sees fewer frames and no queue builds up.
"""
import asyncio
import concurrent.futures
import struct

import numpy as np

from vexmor.capture import open_capture
from vexmor.measure import make_specan, shown_span

from . import capture as _capture
from . import controls

WINDOW = 3                    # frames in flight to the page
FRAME_INTERVAL = 1 / 30       # playback clock tick (real time and x10)
MAX_CATCH_UP = 0.25           # seconds of capture one tick may make up after a stall
STATUS_INTERVAL = 0.2
CHUNK = 1 << 16               # samples per read
FOLLOW_WAIT_MS = 100          # how long one follow read waits for new samples
SETTLE_SAMPLES = 8192         # fed ahead of a frame made at a seek, for the decimator's start-up
FINISHED = ("end", "eof")     # the capture has no more samples to show
FRAME_HEADER = struct.Struct("<4d")   # time s, first bin Hz, bin step Hz, frame number


def default_settings(fs, fc):
    """The whole band the analyzer shows, the RBW 1/320 of the rate."""
    span = shown_span(fs)
    return {"center": fc, "span": span, "rbw": fs / 320, "navg": 1, "window": "kaiser",
            "ref_level": 0.0, "offset_db": 0.0, "playing": True, "speed": "1", "time": 0.0}


ANALYZER_CONTROLS = ("span", "rbw", "navg", "window", "offset_db")


class Session:
    """The capture as one page sees it; ``close()`` releases everything it holds."""

    def __init__(self, path, follow, send_json, send_bytes, options=None):
        self.path = path
        self.follow = follow
        self._send_json = send_json
        self._send_bytes = send_bytes
        self.reader = open_capture(path, **(options or {}))
        if follow:
            self.reader.follow_timeout_ms = FOLLOW_WAIT_MS
        self.fs, self.fc = self.reader.fs, self.reader.fc
        self._num_samples = self.reader.num_samples
        self.info = _capture.describe(path, self.reader)
        self._layout = _capture.payload_layout(self.reader)
        self.settings = default_settings(self.fs, self.fc)
        self.specan = self._build(self.settings)
        self.position = 0           # next sample the analyzer reads
        self.ending = "none"        # none, end (of a finished capture), waiting, eof (writer done)
        self.credits = WINDOW
        self.frames_sent = 0
        self.frames_made = 0
        self._held = None           # the newest frame not yet sent for want of credit
        self._pending = {}          # accepted changes the pump has not applied yet
        self._wake = asyncio.Event()
        self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="vexmor-view")
        self._buf = np.empty(CHUNK, np.complex64)
        self._last_status = None

    # --- the analyzer -----------------------------------------------------------------
    def _build(self, s):
        return make_specan(self.fs, s["span"], s["rbw"], src_center=self.fc, center=s["center"],
                           offset_db=s["offset_db"], window=s["window"], navg=s["navg"])

    def samples_per_frame(self):
        """Input samples behind one frame."""
        sa = self.specan
        return int(np.ceil(sa.n * sa.navg * self.fs / sa.fs_out))

    def length(self):
        """Samples the screen can play: grows while a followed capture is written.

        Called while the worker may be inside a read, so it asks the file, not the Reader.
        """
        if self.follow:
            return max(_capture.samples_on_disk(self._layout), self.position)
        return self._num_samples

    def geometry(self):
        sa = self.specan
        step = sa.fs_out / sa.nfft
        first = sa.center - (sa.display_size - 1) / 2 * step
        lo, hi = controls.rbw_range(self.fs, self.settings["span"])
        return {"bins": sa.display_size, "first": first, "step": step, "rbw_effective": sa.rbw,
                "rbw_min": lo, "rbw_max": hi}

    # --- runs on the worker thread ----------------------------------------------------
    def _advance(self, count):
        """Feed up to count samples; returns (samples read, newest frame or None, ending)."""
        done, frame, ending = 0, None, "none"
        while done < count:
            want = min(CHUNK, count - done)
            if self.follow:
                block = self.reader.read_follow(want, out=self._buf)
            else:
                block = self.reader.read(want, out=self._buf)
            if len(block):
                out = self.specan.execute(block)
                if out is not None:
                    frame = out
            done += len(block)
            if len(block) < want:
                if len(block) == 0:
                    ending = ({"eof": "eof"}.get(self.reader.ending, "waiting")
                              if self.follow else "end")
                break
        return done, frame, ending

    def _refresh(self):
        """A frame of the samples just before the current position (after a change while paused)."""
        start = max(0, self.position - 2 * self.samples_per_frame() - SETTLE_SAMPLES)
        self.reader.seek(start)
        self.specan.reset()
        count = self.position - start
        self.position = start
        return self._advance(count)

    def _release(self):
        self.specan.destroy()
        self.reader.close()

    # --- the event loop side ----------------------------------------------------------
    async def _on_worker(self, fn, *args):
        return await asyncio.get_running_loop().run_in_executor(self._worker, fn, *args)

    def hello(self):
        limits = controls.limits(self.fs, self.fc, self.length() / self.fs)
        return {"type": "info", "capture": dict(self.info, samples=self.length()),
                "follow": self.follow,
                "controls": limits, "window": WINDOW}

    def state(self):
        return {"type": "state", "settings": self.settings, "geometry": self.geometry()}

    def status(self):
        return {"type": "status", "time": self.position / self.fs, "samples": self.length(),
                "playing": self.settings["playing"], "ending": self.ending,
                "frames_sent": self.frames_sent, "frames_made": self.frames_made}

    def receive(self, text):
        """Check one page message; returns the error to show, or None once it is accepted."""
        try:
            message = controls.parse(text)
            if message["type"] == "ack":
                self.credits = min(WINDOW, self.credits + 1)
                if self.settings["speed"] != "max" and self._held is None:
                    return None   # the clock, not the page, paces real-time playback
            else:
                table = controls.limits(self.fs, self.fc, self.length() / self.fs)
                current = dict(self.settings, **self._pending)
                self._pending.update(controls.check_values(message["values"], table, current,
                                                           self.fs))
        except controls.ControlError as e:
            return str(e)
        self._wake.set()
        return None

    async def _apply(self, changes):
        """Put accepted changes in force between two steps of the pump."""
        s = dict(self.settings, **changes)
        refresh = False
        if any(s[k] != self.settings[k] for k in ANALYZER_CONTROLS):
            old, self.specan = self.specan, self._build(s)
            old.destroy()
            refresh = True
        elif s["center"] != self.settings["center"]:
            self.specan.retune(s["center"])
            refresh = True
        if "time" in changes:
            index = min(int(round(changes["time"] * self.fs)), self.length())
            try:
                await self._on_worker(self.reader.seek, index)
            except ValueError as e:   # a followed capture that shrank under us
                await self._send_json({"type": "error", "message": f"time: {e}"})
            else:
                self.specan.reset()
                self.position = index
                self.ending = "none"
                refresh = True
        if changes.get("playing") and not self.settings["playing"] and self.ending in FINISHED:
            await self._on_worker(self.reader.seek, 0)   # play at the end starts over
            self.specan.reset()
            self.position, self.ending = 0, "none"
        s["time"] = self.position / self.fs
        self.settings = s
        await self._send_json(self.state())
        if refresh and not s["playing"]:
            await self._step(self._refresh)

    async def _send_status(self, force=False):
        loop = asyncio.get_running_loop()
        now = loop.time()
        if force or self._last_status is None or now - self._last_status >= STATUS_INTERVAL:
            self._last_status = now
            await self._send_json(self.status())

    async def _step(self, fn, *args):
        done, frame, ending = await self._on_worker(fn, *args)
        self.position += done
        if frame is not None:
            self.frames_made += 1
            g = self.geometry()   # kept with the frame: the settings may change before it goes
            self._held = (self.position / self.fs, g["first"], g["step"], frame)
            await self._send_held()
        changed = ending != self.ending
        self.ending = ending
        if ending in FINISHED:
            self.settings["playing"] = False
        await self._send_status(force=changed)

    async def _send_held(self):
        """Sends the held frame if the page has credit; a paused screen then still
        shows the frame made after its last change once the page catches up."""
        if self._held is None or self.credits == 0:
            return
        (seconds, first, step, frame), self._held = self._held, None
        self.credits -= 1
        self.frames_sent += 1
        header = FRAME_HEADER.pack(seconds, first, step, self.frames_sent)
        await self._send_bytes(header + frame.tobytes())

    async def run_pump(self):
        """Plays the capture at the chosen speed until cancelled."""
        loop = asyncio.get_running_loop()
        await self._send_json(self.state())
        last = tick = loop.time()
        while True:
            if self._pending:
                changes, self._pending = self._pending, {}
                await self._apply(changes)
                last = loop.time()
            await self._send_held()
            s = self.settings
            if not s["playing"]:
                self._wake.clear()
                await self._send_status(force=True)
                await self._wake.wait()
                last = loop.time()
                continue
            if s["speed"] == "max":
                if self.credits == 0:   # as fast as the page takes frames: wait for it
                    self._wake.clear()
                    await self._wake.wait()
                    continue
                await self._step(self._advance, self.samples_per_frame())
                last = loop.time()
                continue
            tick = max(tick + FRAME_INTERVAL, loop.time() - FRAME_INTERVAL)
            self._wake.clear()
            try:
                await asyncio.wait_for(self._wake.wait(), max(0.0, tick - loop.time()))
            except asyncio.TimeoutError:
                pass
            now = loop.time()
            seconds = min(now - last, MAX_CATCH_UP) * float(s["speed"])
            last = now
            await self._step(self._advance, int(round(seconds * self.fs)))

    async def close(self):
        """Releases the analyzer and the reader once the worker is idle."""
        await self._on_worker(self._release)
        self._worker.shutdown(wait=False)
