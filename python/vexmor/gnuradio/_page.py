"""The ``view`` page of a block's stream, served from a thread of the block's own.

The block pushes its samples into a ``PushedStream`` (never waiting: a full queue
drops and counts them); the page reads that stream as ``vexmor view`` reads a
live source, with the same server, the same checks, loopback by default and a
token in the URL off loopback.
"""
import asyncio
import sys
import threading

START_WAIT = 30.0      # seconds the flowgraph's start waits for the server to listen
STOP_WAIT = 5.0


class PageServer:
    def __init__(self, stream, host="127.0.0.1", port=0, export_dir=None, out=sys.stdout):
        from vexmor.view.live import LiveViewSource

        self.stream = stream
        self.source = LiveViewSource(stream)
        self.url = None
        self._where = (host, int(port), export_dir)
        self._out = out
        self._error = None
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._task = None
        self._thread = threading.Thread(target=self._run, name="vexmor-page", daemon=True)
        self._thread.start()
        self._ready.wait(START_WAIT)
        if self.url is None:
            self.close()
            raise RuntimeError(f"{stream.uri}: cannot serve the page on {host}:{port}: "
                               f"{self._error or 'it did not start in time'}")

    def _run(self):
        from vexmor.view import serve

        host, port, export_dir = self._where
        asyncio.set_event_loop(self._loop)
        self._task = self._loop.create_task(serve(
            self.stream.uri, host=host, port=port, ready=self._listening,
            export_dir=export_dir, source=self.source))
        try:
            self._loop.run_until_complete(self._task)
        except asyncio.CancelledError:
            pass
        except Exception as e:   # noqa: BLE001 - told to the flowgraph by __init__
            self._error = getattr(e, "strerror", None) or e
        finally:
            self._ready.set()
            self._loop.close()

    def _listening(self, url):
        self.url = url
        print(f"{self.stream.uri}: the spectrum at {url}", file=self._out, flush=True)
        self._ready.set()

    def close(self):
        """Stops serving (pages are closed) and ends the stream; idempotent."""
        self.stream.finish()
        if self._thread.is_alive():
            task = self._task
            if task is not None:
                try:
                    self._loop.call_soon_threadsafe(task.cancel)
                except RuntimeError:   # the loop has just finished
                    pass
            self._thread.join(STOP_WAIT)
        self.source.close()
