"""Bounds on the server's connections, so that clients that connect and never finish a
request cannot starve the screen of descriptors.

Every connection must deliver a request head within ``request_timeout`` of opening
(or of its previous response); one that does not is closed. At most
``max_connections`` are open at once: a new one then displaces the oldest
connection still waiting for its head, and is answered "503" only when every open
connection is busy (pages' WebSockets, requests being answered).
"""
from __future__ import annotations

import asyncio
from typing import Any, Awaitable, Callable, Optional

from aiohttp import web

Handler = Callable[[web.Request], Awaitable[web.StreamResponse]]

MAX_CONNECTIONS = 64
REQUEST_TIMEOUT_S = 10.0
BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
        b"Content-Length: 25\r\nConnection: close\r\n\r\nthe screen is too busy.\r\n")


class ConnectionGuard:
    """Counts open connections and closes the idle ones; ``protocol_factory`` and
    ``middleware`` are what the server plugs in.

    Parameters
    ----------
    max_connections : int
        Connections open at once at most.
    request_timeout : float
        Seconds a connection may wait before its request head arrives.
    """

    def __init__(self, max_connections: int = MAX_CONNECTIONS,
                 request_timeout: float = REQUEST_TIMEOUT_S) -> None:
        if max_connections < 1 or not request_timeout > 0:
            raise ValueError("a guard needs at least one connection and a positive timeout")
        self.max_connections = max_connections
        self.request_timeout = request_timeout
        self.open: set[asyncio.BaseTransport] = set()
        # transport -> timer, oldest first: no request head yet
        self._waiting: dict[asyncio.BaseTransport, asyncio.TimerHandle] = {}
        self.displaced = self.refused = self.timed_out = 0

    # --- connections ---------------------------------------------------------------------
    def _arm(self, transport: asyncio.BaseTransport) -> None:
        self._disarm(transport)
        if transport in self.open:
            loop = asyncio.get_running_loop()
            self._waiting[transport] = loop.call_later(self.request_timeout, self._expire,
                                                       transport)

    def _disarm(self, transport: asyncio.BaseTransport) -> None:
        timer = self._waiting.pop(transport, None)
        if timer is not None:
            timer.cancel()

    def _expire(self, transport: asyncio.BaseTransport) -> None:
        self._waiting.pop(transport, None)
        self.timed_out += 1
        _abort(transport)

    def _admit(self, transport: asyncio.BaseTransport) -> None:
        if len(self.open) >= self.max_connections:
            if not self._waiting:
                self.refused += 1
                if isinstance(transport, asyncio.WriteTransport):
                    transport.write(BUSY)
                transport.close()
                return
            oldest = next(iter(self._waiting))
            self._disarm(oldest)
            self.open.discard(oldest)
            self.displaced += 1
            _abort(oldest)
        self.open.add(transport)
        self._arm(transport)

    def _forget(self, transport: asyncio.BaseTransport) -> None:
        self._disarm(transport)
        self.open.discard(transport)

    def protocol_factory(self, make_protocol: Callable[[], Any]
                         ) -> Callable[[], asyncio.Protocol]:
        """Wraps the web server's protocol factory so each connection is counted."""
        return lambda: _Counted(self, make_protocol())

    # --- requests ---------------------------------------------------------------------------
    @web.middleware
    async def middleware(self, request: web.Request, handler: Handler) -> web.StreamResponse:
        """A request whose head arrived stops its connection's clock until it is answered."""
        transport = request.transport
        if transport is not None:
            self._disarm(transport)
        try:
            return await handler(request)
        finally:
            if transport is not None and not transport.is_closing():
                self._arm(transport)


class _Counted(asyncio.Protocol):
    """The web server's protocol for one connection, reporting to the guard."""

    def __init__(self, guard: ConnectionGuard, inner: Any) -> None:
        self._guard, self._inner = guard, inner
        self._transport: Optional[asyncio.BaseTransport] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport
        self._inner.connection_made(transport)
        self._guard._admit(transport)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if self._transport is not None:
            self._guard._forget(self._transport)
        self._inner.connection_lost(exc)

    def data_received(self, data: bytes) -> None:
        self._inner.data_received(data)

    def eof_received(self) -> Optional[bool]:
        keep_open: Optional[bool] = self._inner.eof_received()
        return keep_open

    def pause_writing(self) -> None:
        self._inner.pause_writing()

    def resume_writing(self) -> None:
        self._inner.resume_writing()


def _abort(transport: asyncio.BaseTransport) -> None:
    if isinstance(transport, asyncio.WriteTransport):
        transport.abort()
    else:
        transport.close()
