"""`vexmor view` under abuse, on loopback: half-open connections, too many pages, a
geometry too large, a seek flood and numbers too long for a float. Every case is
bounded in count and time."""
import asyncio
import contextlib
import json
import os
import pathlib
import re
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from vexmor.capture import write_sigmf
from ws_helpers import next_json, on_thread

aiohttp = pytest.importorskip("aiohttp", reason="the view extra (aiohttp) is not installed")

import vexmor  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))
FS, FC = 1.024e6, 100e6


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    x = 0.1 * np.exp(2j * np.pi * 0.1 * np.arange(int(FS))).astype(np.complex64)
    _, data = write_sigmf(tmp_path_factory.mktemp("abuse") / "tone", x, FS, FC)
    return data


@pytest.fixture(scope="module")
def server(capture):
    """The screen served in this process, with small bounds so the abuse stays cheap."""
    from vexmor.view import serve

    ready, box = threading.Event(), {}

    def run():
        loop = asyncio.new_event_loop()
        box["loop"] = loop
        box["task"] = loop.create_task(serve(
            capture, ready=lambda url: (box.update(url=url), ready.set()),
            max_pages=2, max_connections=16, request_timeout=0.5))
        with contextlib.suppress(asyncio.CancelledError):
            loop.run_until_complete(box["task"])
        loop.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert ready.wait(30), "the server did not start"
    yield box["url"], int(re.search(r":(\d+)/", box["url"]).group(1))
    box["loop"].call_soon_threadsafe(box["task"].cancel)
    thread.join(10)


def ws_of(url):
    return url.replace("http://", "ws://") + "ws"


def closed_by_peer(sock):
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BlockingIOError, socket.timeout):
        return isinstance(sys.exc_info()[1], ConnectionResetError)


def test_half_open_requests_neither_starve_the_screen_nor_stay_open(server):
    url, port = server
    held = []
    try:
        for _ in range(200):   # far more than the 16 connections the server allows
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-a:".encode())
            held.append(s)

        async def fetch():
            async with aiohttp.ClientSession() as http, http.get(url) as r:
                return r.status, await r.text()

        status, body = on_thread(fetch)
        assert status == 200 and "vexmor view" in body
        time.sleep(1.5)   # past the request timeout: every half-open one is gone
        for s in held:
            s.settimeout(0.5)
        assert all(closed_by_peer(s) for s in held)
    finally:
        for s in held:
            s.close()


def test_pages_beyond_the_cap_are_turned_away_with_a_message(server):
    url, _ = server

    async def exchange():
        async with aiohttp.ClientSession() as http:
            first = await http.ws_connect(ws_of(url))
            second = await http.ws_connect(ws_of(url))
            await next_json(first, "state")
            await next_json(second, "state")
            third = await http.ws_connect(ws_of(url))
            refused = await next_json(third, "error")
            end = await third.receive()
            await first.close()
            await second.close()
            return refused["message"], end.type

    message, end = on_thread(exchange)
    assert "2 pages" in message and "--max-pages" in message
    assert end in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED)


HUGE = "1" + "0" * 3000


@pytest.mark.parametrize("text, expected", [
    ('{"type": "set", "values": {"navg": %s}}' % HUGE, "navg must be between 1 and 256"),
    ('{"type": "set", "values": {"span": -%s}}' % HUGE, "span must be between"),
    ('{"type": "set", "values": {"time": %s.5}}' % HUGE, "time must be between"),
    # the narrowest span at the finest RBW, averaged 256 times: hundreds of MB per page
    (json.dumps({"type": "set", "values": {"span": FS / 1.28 / 4096,
                                           "rbw": FS / 4096 / 16384, "navg": 256}}),
     "a page may take 16 MB"),
])
def test_values_out_of_reach_are_refused_and_the_page_lives_on(server, text, expected):
    url, _ = server

    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_of(url)) as ws:
            state = await next_json(ws, "state")
            await ws.send_str(text)
            error = await next_json(ws, "error")
            await ws.send_str(json.dumps({"type": "set", "values": {"navg": 3}}))
            after = await next_json(ws, "state")
            return state, error["message"], after

    state, message, after = on_thread(exchange)
    assert expected in message
    assert after["settings"]["span"] == state["settings"]["span"]
    assert after["settings"]["navg"] == 3


def test_a_seek_flood_on_a_paused_page_still_shows_rows(server):
    url, _ = server

    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_of(url)) as ws:
            await ws.send_str(json.dumps({"type": "set", "values": {"playing": False}}))
            await next_json(ws, "state")
            rows, last, times = 0, None, np.linspace(0.05, 0.95, 100)

            async def drain():
                nonlocal rows, last
                while True:
                    msg = await ws.receive()
                    if msg.type == aiohttp.WSMsgType.BINARY:
                        rows += 1
                        await ws.send_str('{"type": "ack"}')
                    elif msg.type == aiohttp.WSMsgType.TEXT:
                        data = json.loads(msg.data)
                        if data["type"] == "state":
                            last = data["settings"]["time"]
                    else:
                        return

            reader = asyncio.ensure_future(drain())
            for t in times:   # a seek every 10 ms
                await ws.send_str(json.dumps({"type": "set", "values": {"time": t}}))
                await asyncio.sleep(0.01)
            deadline = time.monotonic() + 5
            while last != pytest.approx(times[-1], abs=1e-6) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.2)
            reader.cancel()
            return rows, last

    rows, last = on_thread(exchange)
    assert last == pytest.approx(0.95, abs=1e-6)   # the newest seek wins
    assert rows >= 5                                # and rows kept coming meanwhile


def test_listening_on_every_interface_prints_a_reachable_address(capture):
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", str(capture), "--host", ""],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    try:
        line = proc.stdout.readline()
        url = re.search(r"http://(\S+?):(\d+)/\?token=\S+", line)
        assert url is not None, line
        assert url.group(1) == socket.gethostname()
        port = int(url.group(2))
        token = url.group(0).split("token=")[1]

        async def fetch():
            async with aiohttp.ClientSession() as http, \
                    http.get(f"http://127.0.0.1:{port}/?token={token}") as r:
                return r.status

        assert on_thread(fetch) == 200
    finally:
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()
