"""What every live source shares: a bounded queue between its receiving thread
and the reader, counted losses, the timeline of retunes and losses, and
``time_of``.

A source subclass runs ``_receive()`` on a thread of its own and calls
``_deliver(block)`` with each ``complex64`` block, ``_lose(count)`` for samples
it knows it missed, ``_retuned(hz)`` when the centre changes and
``_status(text)`` for something the user should hear about (a lost
connection). The reader's ``read`` never makes reception wait: a block that
does not fit in the queue is dropped and counted in ``overflows``.
"""
import collections
import math
import sys
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any, NamedTuple, Optional, TypeVar, Union

import numpy as np
import numpy.typing as npt

DEFAULT_QUEUE_SECONDS = 2.0
MIN_QUEUE_SAMPLES = 1 << 18
WAIT_SLICE = 0.1

Samples = npt.NDArray[np.complex64]
_Stream = TypeVar("_Stream", bound="LiveStream")


class LiveError(ValueError):
    """A live source cannot be opened or used as asked; the message says why."""


class Event(NamedTuple):
    """Something that happened at sample ``index`` of the stream: kind "lost"
    (``value`` samples missing just before it), "retune" (new centre ``value`` Hz),
    "rate" (new sample rate ``value``) or "status" (``value`` a message)."""

    kind: str
    # a field named as the namedtuple always had it, over tuple.index
    index: int  # type: ignore[assignment]
    value: Union[int, float, str]


class LiveStream:
    """A live source of complex64 samples; see :func:`vexmor.live.open_source`.

    A thread of the source receives into a bounded queue (``queue_samples``,
    default two seconds' worth); what does not fit is dropped and counted in
    ``overflows``, never waited for. ``read`` takes from the queue.
    """

    kind = "live"
    JOIN_SECONDS = 5.0   # how long close() waits for the receiving thread

    def __init__(self, fs: Optional[float], centre: Optional[float],
                 queue_samples: Optional[int] = None,
                 on_status: Optional[Callable[[str], None]] = None) -> None:
        self._fs = float(fs or 0.0)
        self._centre = float(centre or 0.0)
        self._on_status = on_status if on_status is not None else _print_status
        self._cond = threading.Condition()
        self._blocks: collections.deque[Samples] = collections.deque()
        self._pending = 0
        self._capacity = int(queue_samples or max(MIN_QUEUE_SAMPLES,
                                                  DEFAULT_QUEUE_SECONDS * max(self._fs, 0)))
        self._delivered = 0           # samples put in the queue since the start
        self._read = 0                # samples handed to the reader
        self._lost = 0
        self._events: list[Event] = []   # Event, in stream order, not yet taken
        self._losses: list[tuple[int, int]] = []   # (index, cumulative lost) for time_of
        # (index, fs, seconds, lost) at each rate change
        self._rates: list[tuple[int, float, float, int]] = [(0, self._fs, 0.0, 0)]
        self._t0: Optional[float] = None
        self._ended = False
        self._closed = False
        self._thread: Optional[threading.Thread] = None
        self.hw = ""                  # the device's identity, for recordings

    # --- the reader's side -------------------------------------------------------------
    @property
    def fs(self) -> float:
        """Sample rate, samples per second (0.0 until the source knows it)."""
        return self._fs

    @property
    def centre(self) -> float:
        """Centre frequency, Hz."""
        return self._centre

    center = centre

    @property
    def overflows(self) -> int:
        """Samples lost so far: dropped by the device, the network, or a full queue."""
        return self._lost

    @property
    def position(self) -> int:
        """Samples read so far."""
        return self._read

    @property
    def ended(self) -> bool:
        """True once the source has ended and every sample was read."""
        with self._cond:
            return self._ended and self._pending == 0

    @property
    def rates(self) -> Any:
        """The sample rates the device offers (a list, or (low, high) ranges); None if unknown."""
        return None

    @property
    def gains(self) -> Any:
        """The device's gain range (low, high) in dB; None when it has none."""
        return None

    def read(self, n: int, out: Optional[Samples] = None,
             timeout: Optional[float] = None) -> Samples:
        """Up to ``n`` complex64 samples, waiting for at least one.

        Ctrl-C interrupts the wait.

        Parameters
        ----------
        n : int
        out : numpy.ndarray of complex64, optional
            One-dimensional; the result is a view of its start (at most
            ``len(out)`` samples).
        timeout : float, optional
            Seconds to wait for the first sample; None waits until one comes or
            the source ends.

        Returns
        -------
        numpy.ndarray of complex64
            Empty once the source has ended, or when nothing came within
            ``timeout``.

        Raises
        ------
        ValueError
            For an ``out`` that is not a one-dimensional complex64 array.
        RuntimeError
            "destroyed" once the stream is closed.
        """
        n = int(n)
        if out is not None:
            if out.dtype != np.complex64 or out.ndim != 1:
                raise ValueError("out must be a one-dimensional complex64 array")
            n = min(n, len(out))
        else:
            out = np.empty(max(n, 0), np.complex64)
        if self._closed:
            raise RuntimeError("destroyed")
        deadline = None if timeout is None else time.monotonic() + timeout
        got = 0
        with self._cond:
            while self._pending == 0 and not self._ended and not self._closed:
                left = WAIT_SLICE if deadline is None else min(WAIT_SLICE,
                                                               deadline - time.monotonic())
                if left <= 0:
                    break
                self._cond.wait(left)
            while got < n and self._blocks:
                block = self._blocks[0]
                take = min(n - got, len(block))
                out[got:got + take] = block[:take]
                got += take
                if take == len(block):
                    self._blocks.popleft()
                else:
                    self._blocks[0] = block[take:]
            self._pending -= got
        self._read += got
        return out[:got]

    def take_events(self) -> list[Event]:
        """The events (losses, retunes, rate changes, status) since the last call."""
        with self._cond:
            new, self._events = self._events, []
        return new

    def time_of(self, sample: int) -> Optional[float]:
        """Seconds since the epoch at which ``sample`` (a stream index) was received.

        Counts the samples lost before it and follows rate changes.

        Parameters
        ----------
        sample : int
            An index in the stream (samples read so far count from 0).

        Returns
        -------
        float or None
            None before the first sample arrived.
        """
        if self._t0 is None:
            return None
        with self._cond:
            index, fs, seconds, lost_then = next(r for r in reversed(self._rates)
                                                 if r[0] <= sample)
            lost = self._lost_before(sample) - lost_then
        if fs <= 0:
            return self._t0 + seconds
        return self._t0 + seconds + (sample - index + lost) / fs

    def tune(self, hz: float) -> None:
        """Move the centre frequency.

        Parameters
        ----------
        hz : float

        Raises
        ------
        LiveError
            When the source cannot be tuned, or refuses the frequency.
        """
        raise LiveError(f"{self.kind}: this source cannot be tuned")

    def set_rate(self, fs: float) -> None:
        """Change the sample rate.

        Parameters
        ----------
        fs : float
            Samples per second.

        Raises
        ------
        LiveError
            When the source's rate cannot be changed, or the rate is refused.
        """
        raise LiveError(f"{self.kind}: this source's sample rate cannot be changed")

    def set_gain(self, db: Optional[float]) -> None:
        """Set the gain.

        Parameters
        ----------
        db : float or None
            Gain in dB; None for automatic gain, where the source has it.

        Raises
        ------
        LiveError
            When the source has no gain control, or refuses the setting.
        """
        raise LiveError(f"{self.kind}: this source has no gain control")

    def close(self) -> None:
        """Stop receiving and release the source; idempotent."""
        if self._closed:
            return
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        self._stop()
        if self._thread is not None and self._thread is not threading.current_thread():
            self._thread.join(self.JOIN_SECONDS)

    destroy = close

    def __enter__(self: "_Stream") -> "_Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- the receiving side ------------------------------------------------------------
    def _start(self, name: str) -> None:
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            self._receive()
        except Exception as e:  # noqa: BLE001 - a source failure is reported, never raised here
            if not self._closed:
                self._status(f"{self.kind}: {e}")
        finally:
            with self._cond:
                self._ended = True
                self._cond.notify_all()

    def _receive(self) -> None:
        raise NotImplementedError

    def _stop(self) -> None:
        """Unblock the receiving thread (close a socket, stop a device)."""

    def _deliver(self, block: Samples) -> None:
        n = len(block)
        if n == 0:
            return
        if self._t0 is None:
            self._t0 = time.time() - (n / self._fs if self._fs > 0 else 0.0)
        with self._cond:
            if self._pending + n > self._capacity:
                self._lose_locked(n)
                return
            self._blocks.append(block)
            self._pending += n
            self._delivered += n
            self._cond.notify_all()

    def _lose(self, count: int) -> None:
        if count > 0:
            with self._cond:
                self._lose_locked(int(count))

    def _lose_locked(self, count: int, index: Optional[int] = None) -> None:
        """Counts a loss before sample ``index`` (default: the next one delivered); losses
        at one index (a queue nobody reads, a gap taken in parts) make one, so an unread
        stream does not grow its history."""
        at = self._delivered if index is None else index
        self._lost += count
        if self._losses and self._losses[-1][0] == at:
            self._losses[-1] = (at, self._lost)
            last = self._events[-1] if self._events else None
            if last is not None and last.kind == "lost" and last.index == at:
                self._events[-1] = Event("lost", at, int(last.value) + count)
                return
        else:
            self._losses.append((at, self._lost))
        self._events.append(Event("lost", at, count))

    def _retuned(self, hz: float) -> None:
        with self._cond:
            self._centre = float(hz)
            self._events.append(Event("retune", self._delivered, float(hz)))

    def _lost_before(self, sample: int) -> int:
        lost = 0
        for index, total in self._losses:
            if index > sample:
                break
            lost = total
        return lost

    def _rate_changed(self, fs: float) -> None:
        with self._cond:
            index, old, seconds, lost_then = self._rates[-1]
            if old > 0:
                seconds += (self._delivered - index + self._lost - lost_then) / old
            self._rates.append((self._delivered, float(fs), seconds, self._lost))
            self._fs = float(fs)
            self._capacity = max(self._capacity, int(DEFAULT_QUEUE_SECONDS * self._fs))
            self._events.append(Event("rate", self._delivered, float(fs)))

    def _status(self, text: str) -> None:
        with self._cond:
            self._events.append(Event("status", self._delivered, text))
        self._on_status(text)


def _print_status(text: str) -> None:
    print(f"vexmor: {text}", file=sys.stderr, flush=True)


def backoff_delays(first: float = 0.25, longest: float = 5.0) -> Iterator[float]:
    """Reconnection waits: doubling from ``first`` up to ``longest`` seconds."""
    delay = first
    while True:
        yield delay
        delay = min(longest, delay * 2)


def finite_positive(value: Optional[float], what: str) -> Optional[float]:
    if value is None:
        return None
    value = float(value)
    if not (math.isfinite(value) and value > 0):
        raise LiveError(f"{what} must be a positive finite number, got {value!r}")
    return value
