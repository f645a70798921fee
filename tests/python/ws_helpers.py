"""Talking to the screen's WebSocket from a test: a bounded loop on a thread of its own."""
import asyncio
import concurrent.futures
import json

import aiohttp


def on_thread(coro_fn, *args):
    """Runs the exchange on a loop of its own, bounded in time."""
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        return pool.submit(lambda: asyncio.run(asyncio.wait_for(coro_fn(*args), 30))).result()


async def next_json(ws, kind):
    """The next text message of this type; binary rows in between are skipped."""
    while True:
        msg = await ws.receive()
        if msg.type == aiohttp.WSMsgType.TEXT:
            data = json.loads(msg.data)
            if data["type"] == kind:
                return data
        elif msg.type != aiohttp.WSMsgType.BINARY:
            raise AssertionError(f"socket ended before a {kind!r} message: {msg}")
