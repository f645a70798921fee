"""Any SoapySDR device as a live source: ``soapy:driver=rtlsdr,serial=...``.

SoapySDR is loaded at run time from the system (nothing is linked at build
time), so the user's own SoapySDR and device modules are used. A thread of
the extension reads the device into a ring; ``read`` only takes from the ring.
The device arguments are also the stream's, so a module's stream keys go in
the same string (SoapyRemote: ``soapy:driver=remote,remote=tcp://host:55132,
remote:driver=rtlsdr,remote:prot=tcp``).
"""
import math
import threading
from collections.abc import Callable, Sequence
from typing import Any, Optional, Union

import numpy as np

from .stream import Event, LiveError, LiveStream, Samples

LIBRARIES = ("libSoapySDR.so.0.8", "libSoapySDR.so", "libSoapySDR.0.8.dylib",
             "libSoapySDR.dylib")
READ_SLICE_MS = 100
RING_SECONDS = 0.5
MIN_RING_SAMPLES = 1 << 20


class SoapySource(LiveStream):
    """Samples from one SoapySDR device, channel 0."""

    kind = "soapy"

    def __init__(self, args: str, fs: Optional[float] = None, centre: Optional[float] = None,
                 gain: Optional[float] = None, libraries: Sequence[str] = LIBRARIES,
                 **kw: Any) -> None:
        from ._soapy import Device

        super().__init__(fs or 0.0, centre or 0.0, **kw)
        self.uri = f"soapy:{args}"
        ring = max(MIN_RING_SAMPLES, int(RING_SECONDS * (fs or 0)))
        try:
            self._dev = Device(args, ",".join(libraries), float(fs or 0.0),
                               math.nan if centre is None else float(centre),
                               math.nan if gain is None else float(gain), ring)
        except OSError as e:
            raise LiveError(f"{self.uri}: {e}") from None
        except ValueError as e:
            raise LiveError(f"{self.uri}: {e}") from None
        self._lock = threading.Lock()
        status = self._dev.status()
        self._fs, self._centre = float(status["fs"]), float(status["fc"])
        self._rates[0] = (0, self._fs, 0.0, 0)
        self.hw = str(status["hw"])
        self._reported_end = False

    # --- reading -------------------------------------------------------------------------
    def read(self, n: int, out: Optional[Samples] = None,
             timeout: Optional[float] = None) -> Samples:
        if self._closed:
            raise RuntimeError("destroyed")
        n = int(n)
        if out is None:
            out = np.empty(max(n, 0), np.complex64)
        elif out.dtype != np.complex64 or out.ndim != 1:
            raise ValueError("out must be a one-dimensional complex64 array")
        n = min(n, len(out))
        waited = 0.0
        while True:
            with self._lock:
                got = self._dev.read(n, READ_SLICE_MS, out=out)
                self._take_device_events()
            if len(got) or self.ended:
                break
            waited += READ_SLICE_MS / 1000
            if timeout is not None and waited >= timeout:
                break
        self._read += len(got)
        self._delivered = max(self._delivered, self._read)
        return got

    @property
    def overflows(self) -> int:
        """Samples lost so far, including what the receive thread dropped since the last read."""
        with self._lock:
            if not self._closed:
                self._take_device_events()
        return self._lost

    @property
    def ended(self) -> bool:
        with self._lock:
            why = self._dev.status()["ended"]
        if why and not self._reported_end:
            self._reported_end = True
            self._status(f"{self.uri}: {why}")
        return bool(why)

    def _take_device_events(self) -> None:
        for kind, index, value in self._dev.take_events():
            with self._cond:
                if kind == "lost":
                    self._lose_locked(int(value), index)
                    continue
                if kind == "rate":
                    last_index, old, seconds, lost_then = self._rates[-1]
                    if old > 0:
                        seconds += (index - last_index + self._lost - lost_then) / old
                    self._rates.append((index, value, seconds, self._lost))
                    self._fs = value
                else:
                    self._centre = value
                self._events.append(_event(kind, index, value))
        if self._t0 is None:
            t0 = float(self._dev.status()["t0"])
            if t0 > 0:
                self._t0 = t0

    # --- settings ------------------------------------------------------------------------
    def _call(self, fn: Callable[..., None], *args: Union[float, str]) -> None:
        if self._closed:
            raise RuntimeError("destroyed")
        with self._lock:
            try:
                fn(*args)
            except OSError as e:
                raise LiveError(f"{self.uri}: {e}") from None
            self._take_device_events()

    def tune(self, hz: float) -> None:
        self._call(self._dev.tune, float(hz))

    def set_rate(self, fs: float) -> None:
        self._call(self._dev.set_rate, float(fs))

    def set_gain(self, db: Optional[float]) -> None:
        self._call(self._dev.set_gain, math.nan if db is None else float(db))

    def write_setting(self, key: object, value: object) -> None:
        """Write one of the device's own settings (SoapySDR ``writeSetting``)."""
        self._call(self._dev.write_setting, str(key), str(value))

    @property
    def rates(self) -> list[float]:
        with self._lock:
            return self._dev.rates()

    @property
    def gains(self) -> tuple[float, float]:
        with self._lock:
            return self._dev.gain_range()

    @property
    def gain(self) -> float:
        with self._lock:
            return float(self._dev.status()["gain"])

    @property
    def timeouts(self) -> int:
        """Device reads that timed out (no samples within the wait)."""
        with self._lock:
            return int(self._dev.status()["timeouts"])

    def close(self) -> None:
        if self._closed:
            return
        with self._cond:
            self._closed = True
        with self._lock:
            self._dev.destroy()

    def _receive(self) -> None:  # the extension's thread receives
        raise NotImplementedError


def _event(kind: str, index: int, value: float) -> Event:
    return Event(kind, index, value)
