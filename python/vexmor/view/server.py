"""The web server: the page, its static files, and one WebSocket per page.

Only the capture named when the server started is ever opened; the page
sends controls, never paths. Away from loopback the URL carries a random
token that the page and its WebSocket must present. A WebSocket must come
from a page of this server (its Origin names the Host it asked for), and on
loopback the Host must name the loopback address, so other web sites cannot
reach the screen through the user's browser.

A live source (one stream from one device) is shown to one page at a time:
a page that connects takes it over, and the page that had it is told so and
closed. Two pages tuning one device would fight over its centre.
"""
from __future__ import annotations

import asyncio
import ipaddress
import json
import pathlib
import secrets
from typing import Any, Callable, Iterable, Optional

from aiohttp import WSMsgType, web

from . import controls
from .guard import MAX_CONNECTIONS, REQUEST_TIMEOUT_S, ConnectionGuard
from .live import LiveViewSource
from .session import Session

STATIC = pathlib.Path(__file__).with_name("static")
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")
HEARTBEAT_S = 20.0
MAX_PAGES = 8                 # pages served at once; each holds a reader, an analyzer, a thread
# aiohttp 3.9 has typed keys and takes the shutdown wait on its runner; the 3.8 that
# Debian ships for GNU Radio's Python takes the names as they are and waits its own way
NEW_AIOHTTP = hasattr(web, "AppKey")
AppKey: Callable[..., Any] = web.AppKey if NEW_AIOHTTP else (lambda name, kind=None: name)
RUNNER_OPTIONS: dict[str, Any] = {"shutdown_timeout": 1.0} if NEW_AIOHTTP else {}

PATH_KEY = AppKey("path", pathlib.Path)
FOLLOW_KEY = AppKey("follow", bool)
TOKEN_KEY = AppKey("token", str)
HOSTS_KEY = AppKey("hosts", set)
SESSIONS_KEY = AppKey("sessions", set)
OPTIONS_KEY = AppKey("options", dict)
MAX_PAGES_KEY = AppKey("max_pages", int)
GUARD_KEY = AppKey("guard", ConnectionGuard)
EXPORT_DIR_KEY = AppKey("export_dir", pathlib.Path)
RECORD_DIR_KEY = AppKey("record_dir", object)
SOURCE_KEY = AppKey("source", object)
LIVE_PAGE_KEY = AppKey("live_page", dict)
TAKE_OVER_S = 10.0            # how long a new page waits for the one it replaces to let go
TAKEN_OVER = "another page took over this live source; reload to take it back"


def is_loopback(host: str) -> bool:
    """Whether ``host`` is a loopback name or address.

    Parameters
    ----------
    host : str
        A host name or an address (IPv6 in brackets or not).

    Returns
    -------
    bool

    Examples
    --------
    >>> is_loopback("[::1]"), is_loopback("localhost"), is_loopback("192.168.1.2")
    (True, True, False)
    """
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _refuse_foreign(request: web.Request) -> None:
    """403 unless the request carries the token and, for a WebSocket, comes from our page."""
    app = request.app
    token = app[TOKEN_KEY]
    if token and not secrets.compare_digest(request.query.get("token", ""), token):
        raise web.HTTPForbidden(text="this screen needs the token printed with its URL\n")
    hosts = app[HOSTS_KEY]
    if hosts and request.host.lower() not in hosts:
        raise web.HTTPForbidden(text="unexpected Host\n")


async def index(request: web.Request) -> web.FileResponse:
    """The page."""
    _refuse_foreign(request)
    return web.FileResponse(STATIC / "index.html", headers={
        "Cache-Control": "no-store",
        "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; "
                                   "connect-src 'self'; frame-ancestors 'none'",
        "X-Content-Type-Options": "nosniff",
    })


async def websocket(request: web.Request) -> web.WebSocketResponse:
    """One page's WebSocket: its session runs while it is open."""
    _refuse_foreign(request)
    origin = request.headers.get("Origin")
    if origin is not None and origin.split("://", 1)[-1].lower() != request.host.lower():
        raise web.HTTPForbidden(text="the screen's WebSocket serves its own page only\n")
    ws = web.WebSocketResponse(max_msg_size=controls.MAX_MESSAGE_BYTES, heartbeat=HEARTBEAT_S,
                               compress=False)
    await ws.prepare(request)

    async def send_json(obj: dict[str, Any]) -> None:
        await ws.send_str(json.dumps(obj, allow_nan=False))

    sessions, most = request.app[SESSIONS_KEY], request.app[MAX_PAGES_KEY]
    source = request.app[SOURCE_KEY]
    if source is not None and not await _take_over(request.app, ws, send_json):
        return ws
    if len(sessions) >= most:
        await send_json({"type": "error", "message":
                         f"this screen already serves {most} pages (its --max-pages); "
                         "close one and reload"})
        await ws.close()
        return ws
    try:
        session = Session(request.app[PATH_KEY], request.app[FOLLOW_KEY], send_json,
                          ws.send_bytes, export_dir=request.app[EXPORT_DIR_KEY],
                          options=request.app[OPTIONS_KEY], source=source,
                          record_dir=request.app[RECORD_DIR_KEY])
    except (OSError, ValueError) as e:   # the capture went away after the server started
        if source is not None:
            _let_go(request.app, ws)
        await send_json({"type": "error", "message": f"cannot open the capture: {e}"})
        await ws.close()
        return ws
    request.app[SESSIONS_KEY].add(session)
    pump = asyncio.ensure_future(session.run_pump())
    # a pump that failed leaves the page nothing to show: close, and its error is raised below
    pump.add_done_callback(lambda task: task.cancelled() or asyncio.ensure_future(ws.close()))
    try:
        await send_json(session.hello())
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                error = session.receive(msg.data)
            elif msg.type == WSMsgType.BINARY:
                error = "messages must be JSON text"
            else:
                break
            if error is not None:
                await send_json({"type": "error", "message": error})
    finally:
        pump.cancel()
        try:
            await pump
        except (asyncio.CancelledError, ConnectionError):
            pass
        await session.close()
        request.app[SESSIONS_KEY].discard(session)
        if source is not None:
            _let_go(request.app, ws)
    return ws


async def _take_over(app: web.Application, ws: web.WebSocketResponse,
                     send_json: Callable[[dict[str, Any]], Any]) -> bool:
    """Makes ``ws`` the page of the live source once the page that had it has let go."""
    live = app[LIVE_PAGE_KEY]
    old, live["ws"] = live["ws"], ws
    if old is not None and not old.closed:
        try:
            await old.send_str(json.dumps({"type": "error", "message": TAKEN_OVER}))
        except ConnectionError:
            pass
        await old.close()
    try:
        await asyncio.wait_for(live["free"].wait(), TAKE_OVER_S)
    except asyncio.TimeoutError:
        pass
    if live["ws"] is not ws or not live["free"].is_set():   # a newer page came, or it hung
        await send_json({"type": "error", "message": TAKEN_OVER})
        await ws.close()
        return False
    live["free"].clear()
    return True


def _let_go(app: web.Application, ws: web.WebSocketResponse) -> None:
    live = app[LIVE_PAGE_KEY]
    live["free"].set()
    if live["ws"] is ws:
        live["ws"] = None


def allow_hosts(app: web.Application, hosts: Iterable[str]) -> None:
    """Accept only these Host headers from now on.

    Parameters
    ----------
    app : aiohttp.web.Application
        What :func:`make_app` made.
    hosts : iterable of str
        ``host:port`` texts, compared without case.
    """
    app[HOSTS_KEY].update(h.lower() for h in hosts)


def make_app(path: str | pathlib.Path, follow: bool, token: str = "",
             hosts: Iterable[str] = (), *, options: Optional[dict[str, Any]] = None,
             max_pages: Optional[int] = None, max_connections: Optional[int] = None,
             request_timeout: Optional[float] = None,
             export_dir: Optional[str | pathlib.Path] = None,
             source: Optional[LiveViewSource] = None) -> web.Application:
    """The application serving one capture.

    Its connections are bounded by ``app[GUARD_KEY]``, whose ``protocol_factory`` the
    listener must use.

    Parameters
    ----------
    path : str or pathlib.Path
        The capture file (a live source's name when ``source`` is given).
    follow : bool
        Show the file as a writer grows it.
    token : str
        The token every request must carry ("": none, on loopback).
    hosts : iterable of str
        The Host headers (host:port) accepted; empty: any.
    options : dict, optional
        The ``open_capture`` keywords the capture is opened with.
    max_pages, max_connections, request_timeout : optional
        Pages served at once, connections open at once, seconds a connection may
        wait before its request.
    export_dir : str or pathlib.Path, optional
        Where exports go (the current directory when None); a live source may be
        recorded only when it is given.
    source : LiveViewSource, optional
        A live source shown in place of the file; it stays open across pages.

    Returns
    -------
    aiohttp.web.Application
    """
    guard = ConnectionGuard(max_connections or MAX_CONNECTIONS,
                            request_timeout or REQUEST_TIMEOUT_S)
    app = web.Application(client_max_size=controls.MAX_MESSAGE_BYTES,
                          middlewares=[guard.middleware])
    app[GUARD_KEY] = guard
    app[MAX_PAGES_KEY] = max_pages or MAX_PAGES
    app[EXPORT_DIR_KEY] = pathlib.Path(export_dir if export_dir is not None else ".")
    app[RECORD_DIR_KEY] = pathlib.Path(export_dir) if export_dir is not None else None
    app[PATH_KEY] = pathlib.Path(path)
    app[FOLLOW_KEY] = follow
    app[TOKEN_KEY] = token
    app[HOSTS_KEY] = {h.lower() for h in hosts}
    app[SESSIONS_KEY] = set()
    app[OPTIONS_KEY] = dict(options or {})
    app[SOURCE_KEY] = source
    app[LIVE_PAGE_KEY] = {"ws": None, "free": asyncio.Event()}
    app[LIVE_PAGE_KEY]["free"].set()
    app.router.add_get("/", index)
    app.router.add_get("/ws", websocket)
    app.router.add_static("/static/", STATIC, follow_symlinks=False)
    return app
