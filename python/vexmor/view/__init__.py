"""A live analyzer screen for one capture in the browser: ``vexmor view CAPTURE``.

Needs the optional extra: ``pip install 'vexmor[view]'``.
"""
import asyncio
import pathlib
import signal
import sys
import webbrowser

from .._capture import (CliError, add_capture_options, capture_options, open_for_cli,
                        require_rate, whole_number)

__all__ = ["serve", "run", "view_arguments", "cmd_view"]


def _url_host(host):
    return f"[{host}]" if ":" in host else host


async def serve(path, follow=False, host="127.0.0.1", port=0, ready=None, options=None):
    """Serves the screen until cancelled; ``ready(url)`` is called once it listens.

    ``options`` are the ``open_capture`` keywords each page opens the capture with.
    """
    import secrets

    from aiohttp import web

    from .server import LOOPBACK_NAMES, allow_hosts, is_loopback, make_app

    loopback = is_loopback(host)
    token = "" if loopback else secrets.token_urlsafe(24)
    app = make_app(path, follow, token, options=options)
    runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=1.0)
    await runner.setup()
    try:
        site = web.TCPSite(runner, host, port)
        await site.start()
        bound = runner.addresses[0][1]
        if loopback:  # only loopback names reach a loopback screen (no DNS rebinding)
            allow_hosts(app, [f"{name}:{bound}" for name in LOOPBACK_NAMES + (_url_host(host),)])
        url = f"http://{_url_host(host)}:{bound}/" + (f"?token={token}" if token else "")
        if ready is not None:
            ready(url)
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()


def run(capture, follow=False, host="127.0.0.1", port=0, open_browser=False, out=sys.stdout,
        options=None):
    """The ``vexmor view`` command: checks the capture, serves it, prints the URL.

    ``options`` are ``open_capture`` keywords (sample type, rate, centre, channel ...).
    """
    try:
        import aiohttp  # noqa: F401
    except ImportError:
        raise CliError("vexmor view needs the optional extra: pip install 'vexmor[view]'") \
            from None
    if not 0 <= port <= 65535:
        raise CliError(f"port must be between 0 and 65535, got {port}")
    options = dict(options or {})
    with open_for_cli(capture, **options) as r:  # refuse a capture the screen cannot show, here
        require_rate(r, capture)
    resolved = pathlib.Path(capture)

    def ready(url):
        print(f"vexmor view: {resolved.name} at {url}  (Ctrl-C stops)", file=out, flush=True)
        if open_browser:
            webbrowser.open(url)

    async def main():
        task = asyncio.ensure_future(serve(resolved, follow, host, port, ready, options))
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
    return 0


def view_arguments(p):
    add_capture_options(p)
    p.add_argument("--follow", action="store_true", help="show the capture as a writer grows it")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default: loopback)")
    p.add_argument("--port", type=whole_number(0, 65535), default=0,
                   help="port to listen on (default: any free one)")
    p.add_argument("--open", action="store_true", help="open the screen in a browser")


def cmd_view(args, out):
    return run(args.capture, args.follow, args.host, args.port, args.open, out,
               capture_options(args))
