"""An rtl_tcp server as a live source: ``rtl_tcp://host:port``.

The server greets with 12 bytes ("RTL0", tuner type and gain count, both
big-endian u32) and then streams unsigned 8-bit I/Q pairs; the client sends
5-byte commands (a command byte and a big-endian u32). A lost connection is
reported and made again with backoff; the samples missed meanwhile are
counted as lost from the wall clock.
"""
import socket
import struct
import time
from typing import Any, Optional

import numpy as np

from .stream import LiveError, LiveStream, Samples, backoff_delays

HEADER = struct.Struct(">4sII")
COMMAND = struct.Struct(">BI")
SET_FREQUENCY, SET_SAMPLE_RATE, SET_GAIN_MODE, SET_GAIN = 0x01, 0x02, 0x03, 0x04
DEFAULT_FS = 2.048e6
DEFAULT_CENTRE = 100e6
RECV_BYTES = 1 << 16
CONNECT_TIMEOUT = 5.0
# librtlsdr's gain steps in tenths of a dB, by tuner type (rtl_tcp sends the type)
TUNER_GAINS: dict[int, tuple[int, ...]] = {
    1: (-10, 15, 40, 65, 90, 115, 140, 165, 190, 215, 240, 290, 340, 420),
    2: (-99, -40, 71, 179, 192),
    3: (-99, -73, -65, -63, -60, -58, -54, 58, 61, 63, 65, 67, 68, 70, 71, 179, 181, 182,
        184, 186, 188, 191, 197),
    5: (0, 9, 14, 27, 37, 77, 87, 125, 144, 157, 166, 197, 207, 229, 254, 280, 297, 328,
        338, 364, 372, 386, 402, 421, 434, 439, 445, 480, 496),
}
TUNER_GAINS[6] = TUNER_GAINS[5]
# the RTL2832U's usable rates: 225-300 kHz and 900 kHz-3.2 MHz
RATE_RANGES = ((225001.0, 300000.0), (900001.0, 3200000.0))


def cu8_to_cf32(raw: bytes) -> Samples:
    """Unsigned 8-bit I/Q bytes to unit-scale complex64: 0 and 255 are -1 and +1."""
    x = (np.frombuffer(raw, np.uint8).astype(np.float32) - np.float32(127.5)) / np.float32(127.5)
    return x.view(np.complex64)


class RtlTcpSource(LiveStream):
    """Samples from an rtl_tcp server; tune, rate and gain are sent as commands."""

    kind = "rtl_tcp"

    def __init__(self, host: str, port: int, fs: Optional[float] = None,
                 centre: Optional[float] = None, gain: Optional[float] = None,
                 **kw: Any) -> None:
        super().__init__(fs or DEFAULT_FS, centre or DEFAULT_CENTRE, **kw)
        self.address = (host, port)
        self.uri = f"rtl_tcp://{host}:{port}"
        self._gain = gain
        self._sock: Optional[socket.socket] = None
        self.tuner: Optional[int] = None
        self._gains: Optional[tuple[float, float]] = None
        self._connect_first()
        self._start("vexmor-rtl_tcp")

    # --- commands -------------------------------------------------------------------------
    def tune(self, hz: float) -> None:
        hz = float(hz)
        if not 0 < hz < 2**32:
            raise LiveError(f"{self.uri}: frequency {hz!r} Hz is outside 1 Hz .. 4.29 GHz")
        self._send(SET_FREQUENCY, int(round(hz)))
        self._retuned(hz)

    def set_rate(self, fs: float) -> None:
        fs = float(fs)
        if not any(lo <= fs <= hi for lo, hi in RATE_RANGES):
            raise LiveError(f"{self.uri}: sample rate {fs!r} is outside the RTL2832U's "
                            "225-300 kHz and 0.9-3.2 MHz")
        self._send(SET_SAMPLE_RATE, int(round(fs)))
        self._rate_changed(fs)

    @property
    def rates(self) -> tuple[tuple[float, float], ...]:
        return RATE_RANGES

    @property
    def gains(self) -> Optional[tuple[float, float]]:
        return self._gains

    def set_gain(self, db: Optional[float]) -> None:
        self._gain = db
        self._send_gain()

    def _send_gain(self) -> None:
        if self._gain is None:
            self._send(SET_GAIN_MODE, 0)
        else:
            self._send(SET_GAIN_MODE, 1)
            self._send(SET_GAIN, int(round(float(self._gain) * 10)) & 0xFFFFFFFF)

    def _send(self, command: int, value: int) -> None:
        sock = self._sock
        if sock is None:
            raise LiveError(f"{self.uri}: not connected")
        try:
            sock.sendall(COMMAND.pack(command, value))
        except OSError as e:
            raise LiveError(f"{self.uri}: {e.strerror or e}") from None

    # --- the connection ---------------------------------------------------------------
    def _connect(self) -> None:
        sock = socket.create_connection(self.address, timeout=CONNECT_TIMEOUT)
        try:
            header = b""
            while len(header) < HEADER.size:
                part = sock.recv(HEADER.size - len(header))
                if not part:
                    raise ConnectionError("closed before its greeting")
                header += part
            magic, tuner, _count = HEADER.unpack(header)
            if magic != b"RTL0":
                raise ConnectionError(f"not an rtl_tcp server (greeting {magic!r})")
            sock.settimeout(None)
            self._sock = sock
            self.tuner = tuner
            gains = TUNER_GAINS.get(tuner)
            self._gains = (gains[0] / 10, gains[-1] / 10) if gains else None
            self._send(SET_SAMPLE_RATE, int(round(self._fs)))
            self._send(SET_FREQUENCY, int(round(self._centre)))
            self._send_gain()
        except BaseException:
            sock.close()
            self._sock = None
            raise
        self.hw = f"rtl_tcp server {self.address[0]}:{self.address[1]} (tuner type {tuner})"

    def _connect_first(self) -> None:
        try:
            self._connect()
        except (OSError, ConnectionError) as e:
            raise LiveError(f"{self.uri}: cannot connect: {getattr(e, 'strerror', None) or e}") \
                from None

    def _stop(self) -> None:
        sock = self._sock
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _receive(self) -> None:
        odd = b""
        while not self._closed:
            sock = self._sock
            if sock is None:   # close() has released it
                return
            try:
                raw = sock.recv(RECV_BYTES)
            except OSError:
                raw = b""
            if raw:
                raw = odd + raw
                whole = len(raw) & ~1
                odd = raw[whole:]
                self._deliver(cu8_to_cf32(raw[:whole]))
                continue
            if self._closed:
                return
            odd = b""
            self._reconnect()

    def _reconnect(self) -> None:
        lost_at = time.monotonic()
        if self._sock is not None:
            self._sock.close()
        self._sock = None
        for delay in backoff_delays():
            self._status(f"{self.uri}: connection lost; trying again in {delay:g} s")
            with self._cond:
                self._cond.wait_for(lambda: self._closed, delay)
            if self._closed:
                return
            try:
                self._connect()
            except (OSError, ConnectionError):
                continue
            self._lose(int(round((time.monotonic() - lost_at) * self._fs)))
            self._status(f"{self.uri}: connected again")
            return

    def close(self) -> None:
        super().close()
        if self._sock is not None:
            self._sock.close()
            self._sock = None
