"""`vexmor view SOURCE`: the screen on a live SoapySDR test device, in a real Chromium.

The test device streams a tone fixed at 100.1 MHz (0.9 at 50 dB gain, -0.92 dBFS), so a
retune moves it in baseband and the screen must show it where it is in RF.
"""
import asyncio
import json
import math
import os
import struct
import subprocess
import sys

import pytest

from soapy_device import build_module, isolate
from test_view import ENV, Server, after_new_frame, next_json, on_thread, peak, \
    set_control, ws_url

aiohttp = pytest.importorskip("aiohttp")

TONE = 100.1e6
LEVEL = 20 * math.log10(0.9)
SOURCE = "soapy:driver=vexmor_test"


@pytest.fixture(scope="module")
def live_env():
    settings = isolate(build_module())
    saved = {k: os.environ.get(k) for k in settings}
    ENV.update(settings)
    yield ENV
    for key, value in saved.items():
        if value is None:
            ENV.pop(key, None)
        else:
            ENV[key] = value


@pytest.fixture(scope="module")
def live_server(live_env):
    s = Server(SOURCE, "--fs", "1M", "--fc", "100M", "--gain", "50")
    yield s
    assert s.stop() == 0


def open_live(page, url):
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.goto(url)
    page.wait_for_function("vexmorView.frame !== null && vexmorView.status !== null")
    return errors


def test_the_tone_moves_when_the_centre_is_changed_and_the_device_follows(page, live_server):
    errors = open_live(page, live_server.url)
    assert SOURCE in page.inner_text("#capture")
    freq, level, index = peak(page)
    bins = page.evaluate("vexmorView.geometry.bins")
    assert freq == pytest.approx(TONE, abs=page.evaluate("vexmorView.geometry.step"))
    assert level == pytest.approx(LEVEL, abs=0.3)
    assert index > bins // 2                          # right of the centre

    # the band wanted leaves 99.5 .. 100.5 MHz: the device is retuned
    after_new_frame(page, lambda: set_control(page, "center", "100.3 MHz"),
                    "vexmorView.settings.center === 100.3e6 && vexmorView.status.fc === 100.3e6"
                    " && vexmorView.geometry.first > 99.8e6")
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    freq, level, index = peak(page)
    assert freq == pytest.approx(TONE, abs=page.evaluate("vexmorView.geometry.step"))
    assert level == pytest.approx(LEVEL, abs=0.3)
    assert index < bins // 2                          # now left of the centre
    assert "receiving at 100.300000 MHz" in page.inner_text("#status")

    # a band inside the one received: mixed digitally, the device stays where it is
    after_new_frame(page, lambda: set_control(page, "center", "100.25 MHz"),
                    "vexmorView.settings.center === 100.25e6")
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    freq, level, _ = peak(page)
    assert page.evaluate("vexmorView.status.fc") == 100.3e6
    assert freq == pytest.approx(TONE, abs=page.evaluate("vexmorView.geometry.step"))
    assert level == pytest.approx(LEVEL, abs=0.3)

    # the device's gain from the page: 20 dB less, 20 dB lower
    assert page.is_visible("#gain") and page.input_value("#gain") == "50 dB"
    set_control(page, "gain", "30 dB")
    page.wait_for_function("vexmorView.settings.gain === 30 && vexmorView.frame !== null && "
                           f"Math.max(...vexmorView.frame) < {LEVEL - 10}")
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    assert peak(page)[1] == pytest.approx(LEVEL - 20, abs=0.3)
    assert errors == []


def test_a_new_page_takes_the_live_source_over(live_server):
    async def exchange():
        async with aiohttp.ClientSession() as http:
            first = await http.ws_connect(ws_url(live_server.url))
            await next_json(first, "status")
            second = await http.ws_connect(ws_url(live_server.url))
            told = await next_json(first, "error")
            await first.close()
            status = await next_json(second, "status")
            await second.send_str(json.dumps({"type": "set", "values": {"center": 1e12}}))
            refused = await next_json(second, "error")
            await second.close()
            return told["message"], status, refused["message"]

    told, status, refused = on_thread(exchange)
    assert told.startswith("another page took over this live source")
    assert status["ending"] in ("none", "waiting") and status["fc"] > 0
    assert "center must be between" in refused


def test_a_paused_live_page_takes_changes_and_plays_on(live_server):
    async def exchange():
        async with aiohttp.ClientSession() as http, \
                http.ws_connect(ws_url(live_server.url)) as ws:
            await next_json(ws, "status")
            for values in ({"playing": False}, {"span": 400e3, "rbw": 2e3}, {"playing": True}):
                await ws.send_str(json.dumps({"type": "set", "values": values}))
                state = await next_json(ws, "state")
            while True:
                msg = await ws.receive()
                if msg.type == aiohttp.WSMsgType.BINARY:
                    return state, msg.data
                if msg.type == aiohttp.WSMsgType.TEXT:
                    await ws.send_str('{"type": "ack"}')
                    assert json.loads(msg.data)["type"] != "error", msg.data
                else:
                    raise AssertionError(f"socket ended: {msg}")

    state, row = on_thread(exchange)
    assert state["settings"]["span"] == 400e3 and state["settings"]["playing"] is True
    _, first, step = struct.unpack_from("<3d", row)
    assert first == pytest.approx(state["geometry"]["first"]) and step == state["geometry"]["step"]


@pytest.mark.parametrize("argv, message", [
    (["soapy:driver=no_such_device"], "no_such_device"),
    (["-", "--follow"], "--follow is for a capture file"),
    (["-", "--sample-type", "cu8"], "--fs"),
])
def test_command_refuses_a_live_source_it_cannot_show(live_env, argv, message):
    proc = subprocess.run([sys.executable, "-m", "vexmor", "view", *argv], env=live_env,
                          capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert proc.returncode == 2 and message in proc.stderr


# ---- the page served by specan_sink in a running flowgraph ------------------------------
FLOWGRAPH = """
import sys
from gnuradio import analog, blocks, gr
from vexmor.gnuradio import specan_sink

fs = 1e6
tb = gr.top_block()
tone = analog.sig_source_c(fs, analog.GR_COS_WAVE, 125e3, 0.5)
throttle = blocks.throttle(gr.sizeof_gr_complex, fs)
sink = specan_sink(fs, span=800e3, rbw=3125, center=100e6, src_center=100e6, serve=True)
tb.connect(tone, throttle, sink)
tb.start()
sys.stdin.read()
tb.stop()
tb.wait()
print("lost", sink.page_lost, flush=True)
"""


@pytest.fixture
def flowgraph():
    from test_gnuradio import SYSTEM_PYTHON, WHY_NOT, _env

    if WHY_NOT is not None:
        pytest.skip(WHY_NOT)
    proc = subprocess.Popen([SYSTEM_PYTHON, "-c", FLOWGRAPH], env=_env(), text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if "http://" not in line:
        proc.kill()
        raise AssertionError(f"no URL: {line!r} {proc.stderr.read()[-3000:]}")
    yield line.split(" at ")[1].split()[0], proc
    if proc.poll() is None:
        proc.kill()
        proc.wait(10)


def test_specan_sink_serves_the_page_of_its_stream(page, flowgraph):
    url, proc = flowgraph
    errors = open_live(page, url)
    assert "vexmor_specan_sink" in page.inner_text("#capture")
    assert not page.is_visible("#gain")              # a stream with no gain to set
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    freq, level, _ = peak(page)
    assert freq == pytest.approx(100.125e6, abs=page.evaluate("vexmorView.geometry.step"))
    assert level == pytest.approx(20 * math.log10(0.5), abs=0.3)
    assert errors == []
    out, err = proc.communicate("", timeout=30)     # end of input stops the flowgraph
    assert proc.returncode == 0, err[-3000:]
    assert out.startswith("lost ")
