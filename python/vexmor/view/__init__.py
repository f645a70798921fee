"""A live analyzer screen for one capture in the browser: ``vexmor view CAPTURE``.

CAPTURE may also be a live source (``soapy:...``, ``rtl_tcp://host:port``,
``zmq+sub://...``, ``zmq+pull://...``, ``-``): the screen then shows what
arrives, one page at a time (a new page takes the source over), and moving the
centre retunes the device when the wanted band leaves the one it receives.

Needs the optional extra: ``pip install 'vexmor[view]'``.
"""
from __future__ import annotations

import argparse
import asyncio
import pathlib
import signal
import sys
import webbrowser
from typing import TYPE_CHECKING, Any, Callable, Optional, TextIO

from ..cli.common import (CliError, add_capture_options, capture_options, frequency,
                         open_for_cli, require_rate, whole_number)

if TYPE_CHECKING:
    from .live import LiveViewSource

__all__ = ["serve", "run", "view_arguments", "cmd_view"]


def _url_host(host: str) -> str:
    return f"[{host}]" if ":" in host else host


def _shown_host(host: str) -> str:
    """The host name a browser can reach: a wildcard address names no host of its own."""
    if host in ("", "0.0.0.0", "::"):
        import socket
        return socket.gethostname() or "localhost"
    return host


async def serve(path: str | pathlib.Path, follow: bool = False, host: str = "127.0.0.1",
                port: int = 0, ready: Optional[Callable[[str], Any]] = None, *,
                options: Optional[dict[str, Any]] = None, max_pages: Optional[int] = None,
                max_connections: Optional[int] = None,
                request_timeout: Optional[float] = None,
                export_dir: Optional[str | pathlib.Path] = None,
                source: Optional[LiveViewSource] = None) -> None:
    """Serves the screen until cancelled; ``ready(url)`` is called once it listens.

    Parameters
    ----------
    path : str or pathlib.Path
        The capture file (a live source's name when ``source`` is given).
    follow : bool
        Show the file as a writer grows it.
    host, port : str, int
        Where to listen (port 0: any free one). Off loopback the URL carries a token.
    ready : callable, optional
        Called with the URL once the server listens.
    options : dict, optional
        The ``open_capture`` keywords each page opens the capture with.
    max_pages, max_connections, request_timeout : optional
        See :func:`vexmor.view.server.make_app`.
    export_dir : str or pathlib.Path, optional
        Where exports (and, when given, recordings of a live source) go.
    source : LiveViewSource, optional
        A live stream shown in place of the file, one page at a time; the caller
        closes it.
    """
    import secrets

    from aiohttp import web

    from .server import (GUARD_KEY, LOOPBACK_NAMES, RUNNER_OPTIONS, allow_hosts, is_loopback,
                         make_app)

    loopback = is_loopback(host)
    token = "" if loopback else secrets.token_urlsafe(24)
    app = make_app(path, follow, token, options=options, max_pages=max_pages, max_connections=max_connections,
                   request_timeout=request_timeout, export_dir=export_dir, source=source)
    runner = web.AppRunner(app, access_log=None, handle_signals=False, **RUNNER_OPTIONS)
    await runner.setup()
    listener = None
    try:
        factory = app[GUARD_KEY].protocol_factory(runner.server)
        loop = asyncio.get_running_loop()
        listener = await loop.create_server(factory, host, port)
        if len({s.getsockname()[1] for s in listener.sockets}) > 1:
            # every interface (IPv4 and IPv6) was given its own free port: one port for all
            port = listener.sockets[0].getsockname()[1]
            listener.close()
            await listener.wait_closed()
            listener = await loop.create_server(factory, host, port)
        bound = listener.sockets[0].getsockname()[1]
        if loopback:  # only loopback names reach a loopback screen (no DNS rebinding)
            allow_hosts(app, [f"{name}:{bound}" for name in LOOPBACK_NAMES + (_url_host(host),)])
        url = f"http://{_url_host(_shown_host(host))}:{bound}/" + \
            (f"?token={token}" if token else "")
        if ready is not None:
            ready(url)
        await asyncio.Event().wait()
    finally:
        if listener is not None:
            listener.close()
        await runner.cleanup()


def run(capture: str | pathlib.Path, follow: bool = False, host: str = "127.0.0.1",
        port: int = 0, open_browser: bool = False, out: TextIO = sys.stdout,
        options: Optional[dict[str, Any]] = None, *, max_pages: Optional[int] = None,
        export_dir: Optional[str] = None, gain: Optional[float] = None) -> int:
    """The ``vexmor view`` command: checks the capture, serves it, prints the URL.

    Parameters
    ----------
    capture : str or pathlib.Path
        A capture file or a live source (see ``vexmor.live.is_live``).
    follow : bool
        Show the file as a writer grows it.
    host, port : str, int
        Where to listen.
    open_browser : bool
        Open the URL in a browser.
    out : file
        Where the URL is printed.
    options : dict, optional
        ``open_capture`` keywords (sample type, rate, centre, channel ...); for a
        live source its ``fs``, ``fc`` and ``sample_type`` set the source up.
    max_pages : int, optional
        Pages served at once.
    export_dir : str, optional
        Where exports go (default: the current directory); only when given may a
        live source be recorded.
    gain : float, optional
        A live source's gain, dB (None: automatic).

    Returns
    -------
    int
        The exit status, 0.

    Raises
    ------
    vexmor.cli.common.CliError
        A capture or source the screen cannot show, or an address it cannot listen on.
    """
    from vexmor.live import is_live

    try:
        import aiohttp  # noqa: F401
    except ImportError:
        raise CliError("vexmor view needs the optional extra: pip install 'vexmor[view]'") \
            from None
    if not 0 <= port <= 65535:
        raise CliError(f"port must be between 0 and 65535, got {port}")
    if export_dir is not None and not pathlib.Path(export_dir).is_dir():
        raise CliError(f"--export-dir {export_dir}: not a directory")
    options = dict(options or {})
    source: Optional[LiveViewSource] = None
    resolved: str | pathlib.Path
    if is_live(capture):
        if follow:
            raise CliError("--follow is for a capture file; a live source is always followed")
        source = _open_live(str(capture), options, gain)
        resolved, name = str(capture), str(capture)
    else:
        with open_for_cli(capture, **options) as r:  # refuse a capture the screen cannot show
            require_rate(r, capture)
        resolved = pathlib.Path(capture)
        name = resolved.name

    def ready(url: str) -> None:
        print(f"vexmor view: {name} at {url}  (Ctrl-C stops)", file=out, flush=True)
        if open_browser:
            webbrowser.open(url)

    async def main() -> None:
        task = asyncio.ensure_future(serve(resolved, follow, host, port, ready, options=options,
                                           max_pages=max_pages, export_dir=export_dir,
                                           source=source))
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, task.cancel)
        try:
            await task
        except asyncio.CancelledError:
            pass

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    except OSError as e:
        raise CliError(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
    finally:
        if source is not None:
            source.close()
    return 0


RATE_WAIT = 10.0    # seconds a stream that tells its rate with its samples has to tell it


def _open_live(uri: str, options: dict[str, Any], gain: Optional[float]) -> LiveViewSource:
    """The live source as the screen reads it; its rate known before the first page."""
    import time

    from vexmor.live import LiveError, open_source

    from .live import LiveViewSource, Stream

    opener: Callable[..., Stream] = open_source

    sample_type = options.get("sample_type")
    try:
        stream = opener(uri, fs=options.get("fs"), centre=options.get("fc"), gain=gain,
                             sample_type=None if sample_type == "auto" else sample_type)
    except LiveError as e:
        raise CliError(str(e)) from None
    deadline = time.monotonic() + RATE_WAIT
    while stream.fs <= 0 and not stream.ended and time.monotonic() < deadline:
        time.sleep(0.05)
    if stream.fs <= 0:
        stream.close()
        raise CliError(f"{uri}: the sample rate is not known; give it with --fs")
    return LiveViewSource(stream)


def view_arguments(p: argparse.ArgumentParser) -> None:
    """The options of ``vexmor view``."""
    add_capture_options(p)
    p.add_argument("--gain", type=frequency(positive=False),
                   help="gain of a live source in dB (default: automatic)")
    p.add_argument("--follow", action="store_true", help="show the capture as a writer grows it")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: loopback)")
    p.add_argument("--port", type=whole_number(0, 65535), default=0,
                   help="port to listen on (default: any free one)")
    p.add_argument("--open", action="store_true", help="open the screen in a browser")
    p.add_argument("--max-pages", type=whole_number(1, 1000), default=8,
                   help="pages served at once (default: 8)")
    p.add_argument("--export-dir", default=None,
                   help="directory the screen writes exported slices and traces into "
                        "(default: the current directory) and, only when given, "
                        "recordings of a live source")


def cmd_view(args: argparse.Namespace, out: TextIO) -> int:
    """Runs ``vexmor view`` with the parsed options."""
    return run(args.capture, args.follow, args.host, args.port, args.open, out,
               capture_options(args), max_pages=args.max_pages, export_dir=args.export_dir,
               gain=args.gain)
