"""GNU Radio's ZeroMQ sinks as a live source: ``zmq+sub://host:port`` and
``zmq+pull://host:port`` (complex64 items, through pyzmq).

A sink with ``pass_tags`` prefixes each message with a header: magic 0x5FF0
(u16), version 1 (u8), the offset of the message's first item (u64), the tag
count (u64), then per tag its offset (u64) and the serialised key, value and
source id. ``rx_freq`` and ``rx_rate`` tags retune and re-rate the stream; a
jump in the offset is counted as lost samples. Without the header the rate
and centre come from the caller.
"""
import struct
from typing import Any, Optional, Union

import numpy as np

from .stream import LiveError, LiveStream

Buffer = Union[bytes, bytearray, memoryview]
Tag = tuple[int, object, object]   # (item offset, key, value)

TAG_MAGIC = 0x5FF0
TAG_HEADER = struct.Struct("<HBQQ")
POLL_MS = 100
QUIET_SECONDS = 5.0   # a stream silent this long after samples is reported as stopped
FREQ_TAGS = ("rx_freq", "freq")
RATE_TAGS = ("rx_rate", "rate")


class PmtError(ValueError):
    """A serialised value this reader does not understand."""


MAX_DEPTH = 32                # nested pairs and vectors in one tag value


def _pmt(buf: Buffer, i: int, depth: int = 0) -> tuple[object, int]:
    """(value, next index) of the serialised PMT at ``buf[i]``."""
    if depth > MAX_DEPTH:
        raise PmtError("values nested too deeply")
    kind = buf[i]
    i += 1
    if kind in (0x00, 0x01):
        return kind == 0x00, i
    if kind == 0x02:
        (n,) = struct.unpack_from(">H", buf, i)
        return bytes(buf[i + 2:i + 2 + n]).decode("utf-8", "replace"), i + 2 + n
    fixed = {0x03: ">i", 0x04: ">d", 0x0B: ">Q", 0x0D: ">q"}
    if kind in fixed:
        (v,) = struct.unpack_from(fixed[kind], buf, i)
        return v, i + struct.calcsize(fixed[kind])
    if kind == 0x05:
        re_, im = struct.unpack_from(">dd", buf, i)
        return complex(re_, im), i + 16
    if kind == 0x06:
        return None, i
    if kind == 0x07:
        car, i = _pmt(buf, i, depth + 1)
        cdr, i = _pmt(buf, i, depth + 1)
        return (car, cdr), i
    if kind in (0x08, 0x0C):
        (n,) = struct.unpack_from(">I", buf, i)
        i += 4
        items: list[object] = []
        for _ in range(n):
            v, i = _pmt(buf, i, depth + 1)
            items.append(v)
        return tuple(items), i
    if kind == 0x0A:
        return _uniform_vector(buf, i)
    raise PmtError(f"serialised value type 0x{kind:02x}")


_UNIFORM = {0: "u1", 1: "i1", 2: "u2", 3: "i2", 4: "u4", 5: "i4", 6: "u8", 7: "i8",
            8: "f4", 9: "f8", 10: "c8", 11: "c16"}


def _uniform_vector(buf: Buffer, i: int) -> tuple[object, int]:
    utype = buf[i]
    (n,) = struct.unpack_from(">I", buf, i + 1)
    npad = buf[i + 5]
    i += 6 + npad
    if utype not in _UNIFORM:
        raise PmtError(f"uniform vector type {utype}")
    dt = np.dtype(_UNIFORM[utype]).newbyteorder(">")
    size = n * dt.itemsize
    if i + size > len(buf):
        raise PmtError("a uniform vector runs past the message")
    return np.frombuffer(bytes(buf[i:i + size]), dt).tolist(), i + size


def parse_tag_header(msg: Buffer) -> tuple[int, list[Tag], int]:
    """(first item offset, [(offset, key, value)], payload start) of a tagged message.

    Raises PmtError for anything malformed.
    """
    try:
        return _parse_tag_header(msg)
    except (struct.error, IndexError) as e:
        raise PmtError(f"the tag header is cut short ({e})") from None


def _parse_tag_header(msg: Buffer) -> tuple[int, list[Tag], int]:
    magic, version, offset, ntags = TAG_HEADER.unpack_from(msg, 0)
    if magic != TAG_MAGIC or version != 1:
        raise PmtError("no tag header")
    i = TAG_HEADER.size
    tags: list[Tag] = []
    for _ in range(ntags):
        (at,) = struct.unpack_from("<Q", msg, i)
        key, i = _pmt(msg, i + 8)
        value, i = _pmt(msg, i)
        _srcid, i = _pmt(msg, i)
        tags.append((at, key, value))
    return offset, tags, i


def has_tag_header(msg: Buffer) -> bool:
    return len(msg) >= TAG_HEADER.size and TAG_HEADER.unpack_from(msg, 0)[:2] == (TAG_MAGIC, 1)


class ZmqSource(LiveStream):
    """Samples from a GNU Radio ``zeromq.pub_sink`` or ``push_sink`` of complex64 items."""

    kind = "zmq"

    def __init__(self, pattern: str, host: str, port: int, fs: Optional[float] = None,
                 centre: Optional[float] = None, tags: str = "auto", **kw: Any) -> None:
        try:
            import zmq
        except ImportError:
            raise LiveError("ZeroMQ sources need pyzmq: pip install 'vexmor[live]'") from None
        if tags not in ("auto", "yes", "no"):
            raise LiveError(f"tags must be auto, yes or no, got {tags!r}")
        super().__init__(fs or 0.0, centre or 0.0, **kw)
        self.uri = f"zmq+{pattern}://{host}:{port}"
        self._tags = tags
        self._zmq = zmq
        self._ctx = zmq.Context()
        self._socket = self._ctx.socket(zmq.SUB if pattern == "sub" else zmq.PULL)
        if pattern == "sub":
            self._socket.setsockopt(zmq.SUBSCRIBE, b"")
        self._socket.setsockopt(zmq.LINGER, 0)
        self._socket.setsockopt(zmq.RCVHWM, 1000)
        try:
            self._socket.connect(f"tcp://{host}:{port}")
        except zmq.ZMQError as e:
            self._socket.close()
            self._ctx.term()
            raise LiveError(f"{self.uri}: {e}") from None
        self._next_offset: Optional[int] = None
        self._odd = b""
        self.hw = f"GNU Radio ZeroMQ {pattern} sink at {host}:{port}"
        self._start("vexmor-zmq")

    def _receive(self) -> None:
        poller = self._zmq.Poller()
        poller.register(self._socket, self._zmq.POLLIN)
        quiet, stopped = 0.0, False
        while not self._closed:
            if not poller.poll(POLL_MS):
                quiet += POLL_MS / 1000
                if self._t0 is not None and quiet >= QUIET_SECONDS and not stopped:
                    stopped = True
                    self._status(f"{self.uri}: no samples for {QUIET_SECONDS:g} s; waiting for "
                                 "the flowgraph")
                continue
            if stopped:
                self._status(f"{self.uri}: samples again")
            quiet, stopped = 0.0, False
            msg = self._socket.recv(copy=True)
            self._message(msg)

    def _message(self, msg: bytes) -> None:
        tagged = self._tags == "yes" or (self._tags == "auto" and has_tag_header(msg))
        tags: list[Tag] = []
        offset: Optional[int]
        if tagged:
            try:
                offset, tags, start = parse_tag_header(msg)
            except PmtError as e:
                self._status(f"{self.uri}: a message with an unreadable tag header was "
                             f"skipped ({e})")
                return
            if self._next_offset is not None and offset > self._next_offset:
                self._lose(offset - self._next_offset)
            payload = msg[start:]
        else:
            offset, payload = None, msg
        payload = self._odd + payload
        whole = len(payload) - len(payload) % 8
        self._odd = payload[whole:]
        block = np.frombuffer(payload[:whole], np.complex64).copy()
        if offset is not None:
            self._next_offset = offset + len(block)
        done = 0
        for at, key, value in sorted(tags, key=lambda t: t[0]):
            if key not in FREQ_TAGS + RATE_TAGS or not isinstance(value, (int, float)):
                continue
            assert offset is not None   # tags come only with a header, which has the offset
            cut = min(max(0, at - offset), len(block))
            self._deliver(block[done:cut])
            done = cut
            if key in FREQ_TAGS:
                self._retuned(value)
            elif value > 0 and value != self._fs:
                self._rate_changed(value)
        self._deliver(block[done:])

    def _stop(self) -> None:
        pass

    def close(self) -> None:
        super().close()
        self._socket.close()
        self._ctx.term()
