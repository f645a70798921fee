"""The web server: the page, its static files, and one WebSocket per page.

Only the capture named when the server started is ever opened; the page
sends controls, never paths. Away from loopback the URL carries a random
token that the page and its WebSocket must present. A WebSocket must come
from a page of this server (its Origin names the Host it asked for), and on
loopback the Host must name the loopback address, so other web sites cannot
reach the screen through the user's browser.
"""
import asyncio
import ipaddress
import json
import pathlib
import secrets

from aiohttp import WSMsgType, web

from . import controls
from .guard import MAX_CONNECTIONS, REQUEST_TIMEOUT_S, ConnectionGuard
from .session import Session

STATIC = pathlib.Path(__file__).with_name("static")
LOOPBACK_NAMES = ("localhost", "127.0.0.1", "[::1]")
HEARTBEAT_S = 20.0
MAX_PAGES = 8                 # pages served at once; each holds a reader, an analyzer, a thread

PATH_KEY = web.AppKey("path", pathlib.Path)
FOLLOW_KEY = web.AppKey("follow", bool)
TOKEN_KEY = web.AppKey("token", str)
HOSTS_KEY = web.AppKey("hosts", set)
SESSIONS_KEY = web.AppKey("sessions", set)
OPTIONS_KEY = web.AppKey("options", dict)
MAX_PAGES_KEY = web.AppKey("max_pages", int)
GUARD_KEY = web.AppKey("guard", ConnectionGuard)
EXPORT_DIR_KEY = web.AppKey("export_dir", pathlib.Path)


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _refuse_foreign(request):
    """403 unless the request carries the token and, for a WebSocket, comes from our page."""
    app = request.app
    token = app[TOKEN_KEY]
    if token and not secrets.compare_digest(request.query.get("token", ""), token):
        raise web.HTTPForbidden(text="this screen needs the token printed with its URL\n")
    hosts = app[HOSTS_KEY]
    if hosts and request.host.lower() not in hosts:
        raise web.HTTPForbidden(text="unexpected Host\n")


async def index(request):
    _refuse_foreign(request)
    return web.FileResponse(STATIC / "index.html", headers={
        "Cache-Control": "no-store",
        "Content-Security-Policy": "default-src 'self'; img-src 'self' data:; "
                                   "connect-src 'self'; frame-ancestors 'none'",
        "X-Content-Type-Options": "nosniff",
    })


async def websocket(request):
    _refuse_foreign(request)
    origin = request.headers.get("Origin")
    if origin is not None and origin.split("://", 1)[-1].lower() != request.host.lower():
        raise web.HTTPForbidden(text="the screen's WebSocket serves its own page only\n")
    ws = web.WebSocketResponse(max_msg_size=controls.MAX_MESSAGE_BYTES, heartbeat=HEARTBEAT_S,
                               compress=False)
    await ws.prepare(request)

    async def send_json(obj):
        await ws.send_str(json.dumps(obj, allow_nan=False))

    sessions, most = request.app[SESSIONS_KEY], request.app[MAX_PAGES_KEY]
    if len(sessions) >= most:
        await send_json({"type": "error", "message":
                         f"this screen already serves {most} pages (its --max-pages); "
                         "close one and reload"})
        await ws.close()
        return ws
    try:
        session = Session(request.app[PATH_KEY], request.app[FOLLOW_KEY], send_json,
                          ws.send_bytes, export_dir=request.app[EXPORT_DIR_KEY],
                          options=request.app[OPTIONS_KEY])
    except (OSError, ValueError) as e:   # the capture went away after the server started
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
    return ws


def allow_hosts(app, hosts):
    """Accept only these Host headers (host:port) from now on."""
    app[HOSTS_KEY].update(h.lower() for h in hosts)


def make_app(path, follow, token="", hosts=(), *, options=None, max_pages=None,
             max_connections=None, request_timeout=None, export_dir=None):
    """The application serving one capture; ``hosts`` (host:port) limits the Host header;
    ``options`` are the ``open_capture`` keywords it is opened with.

    Its connections are bounded by ``app[GUARD_KEY]``, whose ``protocol_factory`` the
    listener must use.
    """
    guard = ConnectionGuard(max_connections or MAX_CONNECTIONS,
                            request_timeout or REQUEST_TIMEOUT_S)
    app = web.Application(client_max_size=controls.MAX_MESSAGE_BYTES,
                          middlewares=[guard.middleware])
    app[GUARD_KEY] = guard
    app[MAX_PAGES_KEY] = max_pages or MAX_PAGES
    app[EXPORT_DIR_KEY] = pathlib.Path(export_dir if export_dir is not None else ".")
    app[PATH_KEY] = pathlib.Path(path)
    app[FOLLOW_KEY] = follow
    app[TOKEN_KEY] = token
    app[HOSTS_KEY] = {h.lower() for h in hosts}
    app[SESSIONS_KEY] = set()
    app[OPTIONS_KEY] = dict(options or {})
    app.router.add_get("/", index)
    app.router.add_get("/ws", websocket)
    app.router.add_static("/static/", STATIC, follow_symlinks=False)
    return app
