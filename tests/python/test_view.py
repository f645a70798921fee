"""`vexmor view`: the server over its WebSocket, and the screen in a real Chromium.

The server runs as `python -m vexmor view` in a subprocess (under the sanitizer
run it inherits the preload like every other command-line test); Chromium and
Playwright's driver are started without the preload.
"""
import asyncio
import json
import math
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import vexmor
from vexmor.capture import write_sigmf
from ws_helpers import next_json, on_thread

aiohttp = pytest.importorskip("aiohttp", reason="the view extra (aiohttp) is not installed")
sync_api = pytest.importorskip("playwright.sync_api", reason="pytest-playwright is not installed")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
if CHROMIUM is None:
    pytest.skip("Debian's chromium is not installed (tools/install-deps.sh installs it)",
                allow_module_level=True)

HERE = pathlib.Path(__file__).resolve().parent
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))
FS, FC = 1.024e6, 100e6
TONE_HZ, TONE_AMP = 150e3, 0.5           # bin-centred in the opening 1 kHz bins
WEAK_HZ, WEAK_AMP = -230e3, 0.05
SECONDS = 0.3
# the overview runs at low priority: under the sanitizers, beside other pages, it can be slow
OVERVIEW_WAIT_MS = 120_000
ANNOTATION = (0.15, 0.25)                # seconds, around the strong tone


# ---- the capture and the server ------------------------------------------------------
@pytest.fixture(scope="module")
def tone_capture(tmp_path_factory):
    """-6 dBFS at FC + 150 kHz, -26 dBFS at FC - 230 kHz, noise near -80 dBFS, one annotation."""
    n = np.arange(int(FS * SECONDS))
    rng = np.random.default_rng(17)
    x = (TONE_AMP * np.exp(2j * np.pi * TONE_HZ / FS * n)
         + WEAK_AMP * np.exp(2j * np.pi * WEAK_HZ / FS * n)
         + 1e-4 * (rng.standard_normal(n.size) + 1j * rng.standard_normal(n.size)))
    meta, data = write_sigmf(tmp_path_factory.mktemp("view") / "tones", x.astype(np.complex64),
                             FS, FC)
    doc = json.loads(meta.read_text())
    doc["annotations"] = [{"core:sample_start": int(ANNOTATION[0] * FS),
                           "core:sample_count": int((ANNOTATION[1] - ANNOTATION[0]) * FS),
                           "core:freq_lower_edge": FC + TONE_HZ - 40e3,
                           "core:freq_upper_edge": FC + TONE_HZ + 40e3,
                           "core:label": "strong tone"},
                          {"core:sample_start": "not a number"}]
    meta.write_text(json.dumps(doc))
    return data


class Server:
    """`python -m vexmor view` in a subprocess, stopped with SIGTERM."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=ENV)
        line = self.proc.stdout.readline()
        match = re.search(r"(http://\S+)", line)
        if match is None:
            self.proc.kill()
            raise AssertionError(f"no URL: {line!r} {self.proc.stderr.read()}")
        self.url = match.group(1)
        self.port = int(re.search(r":(\d+)/", self.url).group(1))

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.wait(10)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


@pytest.fixture(scope="module")
def server(tone_capture):
    s = Server(tone_capture)
    yield s
    assert s.stop() == 0


# ---- WebSocket exchanges from the test (on a thread of their own: Playwright's loop
# owns this one) -------------------------------------------------------------------------


def is_row(msg):
    """A row of the live display (overview rows carry a negative time)."""
    return msg.type == aiohttp.WSMsgType.BINARY and struct.unpack_from("<d", msg.data)[0] >= 0


def ws_url(http_url):
    return http_url.replace("http://", "ws://").replace("/?", "/ws?").rstrip("/") + \
        ("" if "?" in http_url else "/ws")


# ---- the protocol -------------------------------------------------------------------------
BAD_MESSAGES = [
    ("{not json", "not valid JSON"),
    ('["set"]', 'type'),
    ('{"type": "launch"}', 'type'),
    ('{"type": "set", "values": {"path": "/etc/passwd"}}', "unknown control 'path'"),
    ('{"type": "set", "values": {"rbw": -5}}', "rbw must be between"),
    ('{"type": "set", "values": {"rbw": 1e-3}}', "rbw must be between"),
    ('{"type": "set", "values": {"span": NaN}}', "not a number"),
    ('{"type": "set", "values": {"span": true}}', "span must be a number"),
    ('{"type": "set", "values": {"center": 1e12}}', "center must be between"),
    ('{"type": "set", "values": {"navg": 2.5}}', "navg must be a whole number"),
    ('{"type": "set", "values": {"window": "flattop"}}', "window must be one of"),
    ('{"type": "set", "values": {"speed": "2"}}', "speed must be one of"),
    ('{"type": "set", "values": {"time": 99}}', "time must be between"),
    ('{"type": "set", "values": {"center": 100.1e6, "navg": 0}}', "navg must be between"),
    ('{"type": "set", "values": {}}', "non-empty"),
    ('{"type": "ack", "n": 1}', "nothing else"),
]


def test_bad_messages_are_refused_and_change_nothing(server):
    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_url(server.url)) as ws:
            info = await next_json(ws, "info")
            state = await next_json(ws, "state")
            replies = []
            for text, _ in BAD_MESSAGES:
                await ws.send_str(text)
                replies.append((await next_json(ws, "error"))["message"])
            await ws.send_bytes(b"\x00\x01")
            replies.append((await next_json(ws, "error"))["message"])
            # a good message after all that: only what it names changes
            await ws.send_str(json.dumps({"type": "set", "values": {"navg": 2}}))
            after = await next_json(ws, "state")
            return info, state, replies, after

    info, state, replies, after = on_thread(exchange)
    assert info["capture"]["name"] == "tones.sigmf-data" and info["capture"]["fs"] == FS
    for (text, expected), reply in zip(BAD_MESSAGES, replies):
        assert expected in reply, (text, reply)
    assert "JSON text" in replies[-1]
    assert after["settings"] == dict(state["settings"], navg=2, time=after["settings"]["time"])


def test_oversized_message_closes_the_socket(server):
    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_url(server.url)) as ws:
            await next_json(ws, "state")
            await ws.send_str(json.dumps({"type": "set", "values": {"x": "y" * 5000}}))
            while True:
                msg = await ws.receive()
                if msg.type in (aiohttp.WSMsgType.CLOSE, aiohttp.WSMsgType.CLOSED,
                                aiohttp.WSMsgType.CLOSING):
                    return ws.close_code

    assert on_thread(exchange) == 1009   # message too big


def test_the_overview_goes_out_while_the_worker_is_inside_the_analyzer(tone_capture):
    """A new overview starts between two steps; its messages go out while the next step
    holds the analyzer (here: an argument whose conversion waits inside the call)."""
    import threading

    from vexmor.view.session import Session

    entered, release = threading.Event(), threading.Event()

    class Held:
        def __array__(self, dtype=None, copy=None):
            entered.set()
            release.wait(10)
            return np.zeros(64, np.complex64)

    async def exchange():
        progress = []

        async def send_json(obj):
            if obj["type"] == "overview":
                progress.append(obj)

        async def ignore(_):
            pass

        session = Session(str(tone_capture), False, send_json, ignore)
        loop = asyncio.get_running_loop()
        try:
            session._start_overview()
            inside = loop.run_in_executor(session._worker, session.specan.lead.execute, Held())
            await loop.run_in_executor(None, entered.wait, 10)
            for _ in range(300):
                if progress and progress[-1]["done"] == progress[-1]["rows"]:
                    break
                await asyncio.sleep(0.1)
            release.set()
            await inside
        finally:
            release.set()
            await session.close()
        return progress

    progress = asyncio.run(exchange())
    assert progress and progress[-1]["done"] == progress[-1]["rows"] > 0


def test_a_page_that_never_acknowledges_gets_a_bounded_number_of_frames(server):
    async def receive_until(ws, frames, done):
        status, deadline = None, time.monotonic() + 30   # a loaded machine plays slowly
        while time.monotonic() < deadline and not (status and done(status)):
            try:
                msg = await ws.receive(timeout=deadline - time.monotonic())
            except asyncio.TimeoutError:
                break
            if is_row(msg):
                frames.append(msg.data)
            elif msg.type == aiohttp.WSMsgType.TEXT:
                data = json.loads(msg.data)
                status = data if data["type"] == "status" else status
        return status

    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_url(server.url)) as ws:
            frames = []   # real time: a few frames in the capture, however loaded the machine
            status = await receive_until(ws, frames, lambda s: s["ending"] == "end")
            for t in (0.05, 0.1, 0.15, 0.2):   # each seek of a paused screen makes a frame
                made = status["frames_made"]
                await ws.send_str(json.dumps({"type": "set",
                                              "values": {"playing": False, "time": t}}))
                status = await receive_until(ws, frames, lambda s: s["frames_made"] > made)
            return frames, status

    frames, status = on_thread(exchange)
    assert len(frames) == 3 and status["frames_sent"] == 3     # the in-flight window
    assert status["frames_made"] >= 7   # the rest were dropped
    time_s, first, step, number, length_s, segments = struct.unpack_from("<6d", frames[0])
    average, peak = np.frombuffer(frames[0], np.float32, offset=48).reshape(2, -1)
    assert number == 1 and step == pytest.approx(500) and average.size == 1601
    assert np.all(peak >= average) and 0 < length_s <= time_s and segments >= 1
    assert first == pytest.approx(FC - 800 * step) and 0 < time_s <= SECONDS


def test_a_page_that_was_behind_gets_the_frame_made_after_its_last_change(server):
    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_url(server.url)) as ws:
            frames = 0
            while True:   # no acknowledgements: the window fills, then the capture ends
                msg = await ws.receive()
                if is_row(msg):
                    frames += 1
                elif msg.type == aiohttp.WSMsgType.TEXT:
                    data = json.loads(msg.data)
                    if data["type"] == "status" and data["ending"] == "end" and frames == 3:
                        made = data["frames_made"]
                        break
            await ws.send_str(json.dumps({"type": "set", "values": {"span": 400e3}}))
            while (await next_json(ws, "status"))["frames_made"] <= made:
                pass   # the frame for the new span is made, and held: no credit left
            await ws.send_str(json.dumps({"type": "ack"}))
            while True:
                msg = await ws.receive()
                if is_row(msg):
                    return struct.unpack_from("<4d", msg.data), msg.data

    (_, first, step, number), data = on_thread(exchange)
    values = np.frombuffer(data, np.float32, offset=48)
    assert number == 4 and values.size == 2 * 801 and step == pytest.approx(500)
    assert first == pytest.approx(FC - 400 * step)


def test_seek_while_paused_shows_the_frame_at_that_time(server):
    async def exchange():
        async with aiohttp.ClientSession() as http, http.ws_connect(ws_url(server.url)) as ws:
            await ws.send_str(json.dumps({"type": "set", "values": {"playing": False}}))
            await next_json(ws, "state")
            await ws.send_str(json.dumps({"type": "set", "values": {"time": 0.2}}))
            await next_json(ws, "state")
            while True:
                msg = await ws.receive()
                if is_row(msg):
                    head = struct.unpack_from("<4d", msg.data)
                    status = await next_json(ws, "status")
                    return head, status

    (time_s, *_), status = on_thread(exchange)
    assert time_s == pytest.approx(0.2, abs=1e-3) and status["time"] == pytest.approx(0.2, abs=1e-3)
    assert status["playing"] is False


def test_foreign_pages_and_hosts_are_turned_away(server):
    async def exchange():
        async with aiohttp.ClientSession() as http:
            codes = []
            for headers in ({"Origin": "http://evil.example"},
                            {"Host": f"evil.example:{server.port}"}):
                try:
                    async with http.ws_connect(ws_url(server.url), headers=headers):
                        codes.append(101)
                except aiohttp.WSServerHandshakeError as e:
                    codes.append(e.status)
            rebound = {"Host": f"rebound.example:{server.port}"}
            async with http.get(server.url, headers=rebound) as r:
                codes.append(r.status)
            async with http.get(server.url) as r:
                codes.append(r.status)
            return codes

    assert on_thread(exchange) == [403, 403, 403, 200]


def test_away_from_loopback_the_url_carries_a_token(tone_capture):
    s = Server(tone_capture, "--host", "0.0.0.0")
    try:
        token = re.search(r"token=([\w-]+)", s.url).group(1)
        assert len(token) >= 24
        base = f"http://127.0.0.1:{s.port}/"

        async def exchange():
            async with aiohttp.ClientSession() as http:
                codes = []
                for url in (base, base + "?token=wrong", base + f"?token={token}"):
                    async with http.get(url) as r:
                        codes.append(r.status)
                async with http.ws_connect(base + f"ws?token={token}") as ws:
                    codes.append((await next_json(ws, "info"))["type"])
                try:
                    async with http.ws_connect(base + "ws"):
                        codes.append(101)
                except aiohttp.WSServerHandshakeError as e:
                    codes.append(e.status)
                return codes

        assert on_thread(exchange) == [403, 403, 200, "info", 403]
    finally:
        s.stop()


def test_disconnected_pages_release_their_threads(server):
    def threads():
        text = pathlib.Path(f"/proc/{server.proc.pid}/status").read_text()
        return int(re.search(r"Threads:\s+(\d+)", text).group(1))

    async def exchange():
        async with aiohttp.ClientSession() as http:
            before = threads()
            sockets = [await http.ws_connect(ws_url(server.url)) for _ in range(3)]
            for ws in sockets:
                await next_json(ws, "status")
            during = threads()
            for ws in sockets:
                await ws.close()
            for _ in range(50):
                await asyncio.sleep(0.1)
                if threads() <= before:
                    break
            return before, during, threads()

    before, during, after = on_thread(exchange)
    assert during >= before + 3 and after <= before


def test_open_hands_the_url_to_the_browser(tone_capture, tmp_path):
    opened = tmp_path / "opened"
    env = dict(ENV, BROWSER=f'/bin/sh -c "echo $0 > {opened}" %s')
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", str(tone_capture), "--open"],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        url = re.search(r"(http://\S+)", proc.stdout.readline()).group(1)
        for _ in range(100):
            if opened.exists() and opened.read_text().strip():
                break
            time.sleep(0.05)
        assert opened.read_text().strip() == url
    finally:
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()


@pytest.mark.parametrize("argv, message", [
    (["missing.sigmf-data"], "no such file"),
    (["{raw}"], "declares no sample rate"),
    (["{tones}", "--port", "70000"], "port"),
])
def test_command_refuses_what_it_cannot_serve(argv, message, tmp_path, tone_capture):
    raw = tmp_path / "dump.bin"
    np.zeros(64, np.complex64).tofile(raw)
    argv = [a.format(raw=raw, tones=tone_capture) for a in argv]
    proc = subprocess.run([sys.executable, "-m", "vexmor", "view", *argv], env=ENV, cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and message in proc.stderr


# ---- the screen in Chromium ----------------------------------------------------------------
# Playwright's driver and Debian's Chromium: the fixtures are in conftest.py
def open_screen(page, url):
    """The screen once its first real-time playback has reached the end (it then holds still)."""
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.goto(url)
    page.wait_for_function("vexmorView.frame !== null && vexmorView.status && "
                           "vexmorView.status.ending === 'end'")
    return errors


def set_control(page, name, text):
    page.fill(f"#{name}", text)
    page.press(f"#{name}", "Enter")


def peak(page):
    """Frequency and level of the strongest bin, from the page's own frame."""
    return page.evaluate("""() => { const v = vexmorView.frame, g = vexmorView.geometry;
        let b = 0; for (let i = 1; i < v.length; i++) if (v[i] > v[b]) b = i;
        return [g.first + b * g.step, v[b], b]; }""")


def after_new_frame(page, action, condition="true"):
    """Runs action, then waits for a frame made after it and for condition."""
    count = page.evaluate("vexmorView.framesReceived")
    action()
    page.wait_for_function(f"vexmorView.framesReceived > {count} && vexmorView.frame !== null "
                           f"&& ({condition})")


def test_trace_shows_the_tone_at_its_frequency_and_level(page, server):
    errors = open_screen(page, server.url)
    freq, level, _ = peak(page)
    assert freq == pytest.approx(FC + TONE_HZ, abs=1e3 / 2)
    assert level == pytest.approx(20 * math.log10(TONE_AMP), abs=0.2)
    assert "tones.sigmf-data" in page.inner_text("#capture")
    assert page.input_value("#center") == "100.000000 MHz"
    assert page.input_value("#span") == "800 kHz"
    labels = page.evaluate("vexmorView.geometry")
    assert labels["bins"] == 1601 and labels["step"] == pytest.approx(500)

    # offset, window, averaging and reference level: a new analyzer, the same tone
    after_new_frame(page, lambda: [set_control(page, "offset_db", "10"),
                                   page.select_option("#window", "hann"),
                                   set_control(page, "navg", "4"),
                                   set_control(page, "ref_level", "20 dBFS")],
                    "vexmorView.settings.navg === 4 && vexmorView.settings.ref_level === 20")
    freq, level, _ = peak(page)
    settings, geometry = page.evaluate("[vexmorView.settings, vexmorView.geometry]")
    assert (settings["offset_db"], settings["window"]) == (10.0, "hann")
    assert freq == pytest.approx(FC + TONE_HZ, abs=500)
    assert level == pytest.approx(20 * math.log10(TONE_AMP) + 10, abs=0.2)
    assert geometry["rbw_effective"] == pytest.approx(1.5 * FS / 512, rel=0.01)   # Hann ENBW
    assert errors == []


def test_retune_by_control_click_and_drag_and_a_new_span(page, server):
    open_screen(page, server.url)
    after_new_frame(page, lambda: set_control(page, "center", "100.1 MHz"),
                    "vexmorView.settings.center === 100.1e6")
    freq, _, index = peak(page)
    assert index == 800 + 100 and freq == pytest.approx(FC + TONE_HZ, abs=500)

    box = page.locator("#waterfall").bounding_box()      # click the tone: centre on it
    x = page.evaluate(f"vexmorView.xOfFreq({FC + TONE_HZ})")
    after_new_frame(page, lambda: page.mouse.click(box["x"] + x, box["y"] + box["height"] / 2),
                    f"vexmorView.settings.center === {FC + TONE_HZ}")
    assert peak(page)[2] == 800

    page.mouse.move(box["x"] + 400, box["y"] + 50)      # drag right: the band moves down
    page.mouse.down()
    page.mouse.move(box["x"] + 500, box["y"] + 50, steps=4)
    page.mouse.up()
    page.wait_for_function(f"vexmorView.settings.center < {FC + TONE_HZ - 10e3}")

    set_control(page, "span", "200 kHz")                # a new analyzer: 125 Hz bins
    page.wait_for_function("vexmorView.settings.span === 200e3")
    set_control(page, "rbw", "500")
    page.wait_for_function("vexmorView.geometry.step === 125")
    after_new_frame(page, lambda: set_control(page, "center", "100.15M"),
                    "vexmorView.settings.center === 100.15e6")
    freq, level, index = peak(page)
    assert index == 800 and page.evaluate("vexmorView.geometry.bins") == 1601
    assert level == pytest.approx(20 * math.log10(TONE_AMP), abs=0.2)

    trace = page.locator("#trace").bounding_box()       # the wheel zooms in about the pointer
    x = page.evaluate(f"vexmorView.xOfFreq({FC + TONE_HZ})")
    page.mouse.move(trace["x"] + x, trace["y"] + 100)
    page.mouse.wheel(0, -100)
    page.wait_for_function("vexmorView.settings.span === 100e3")
    assert page.evaluate("vexmorView.settings.rbw") == 250


def test_markers_read_the_tones(page, server):
    open_screen(page, server.url)
    box = page.locator("#trace").bounding_box()
    x = page.evaluate(f"vexmorView.xOfFreq({FC + TONE_HZ + 20e3})")
    page.mouse.click(box["x"] + x, box["y"] + box["height"] / 2)
    readout = page.locator("#marker-readout")
    placed = float(readout.get_attribute("data-freq"))   # the bin under the pointer
    assert abs(placed - (FC + TONE_HZ + 20e3)) <= 500 and placed % 500 == 0
    assert f"{placed / 1e6:.4f} MHz" in readout.inner_text()

    page.click("#peak")
    assert float(readout.get_attribute("data-freq")) == FC + TONE_HZ
    assert float(readout.get_attribute("data-level")) == pytest.approx(-6.02, abs=0.2)
    page.click("#delta")                                  # reference at the strong tone
    page.click("#next-peak")                              # then the weak one
    assert float(readout.get_attribute("data-freq")) == FC + WEAK_HZ
    delta = page.locator("#delta-readout")
    assert float(delta.get_attribute("data-freq")) == WEAK_HZ - TONE_HZ
    assert float(delta.get_attribute("data-level")) == pytest.approx(-20.0, abs=0.3)
    assert "Δ −380 kHz" in delta.inner_text()
    page.click("#markers-off")
    assert page.inner_text("#marker-readout") == "M1 —"


def test_playback_holds_and_annotations_then_a_screenshot(page, server, tmp_path):
    open_screen(page, server.url)
    page.check("#maxhold")
    page.check("#minhold")
    play_fast_from_the_start(page)
    assert "end of capture" in page.inner_text("#status")
    assert page.inner_text("#clock") == f"{SECONDS:.3f} s / {SECONDS:.3f} s"

    holds = page.evaluate("""() => { const v = vexmorView;
        let ok = true; for (let i = 0; i < v.frame.length; i++)
          ok = ok && v.maxHold[i] >= v.frame[i] && v.minHold[i] <= v.frame[i];
        return [ok, Math.max(...v.maxHold), Math.min(...v.minHold)]; }""")
    assert holds[0] and holds[1] == pytest.approx(-6.02, abs=0.2)
    rows = page.evaluate(f"vexmorView.rowTimes.filter(t => t >= {ANNOTATION[0]} && "
                         f"t <= {ANNOTATION[1]}).length")
    assert rows > 20   # the annotated rows are on the waterfall, and so is its box
    assert page.evaluate("vexmorView.info.annotations.length") == 1   # the malformed one skipped

    page.click("#peak")
    page.click("#delta")
    page.click("#next-peak")
    shot = pathlib.Path(os.environ.get("VEXMOR_VIEW_SCREENSHOT", tmp_path / "view.png"))
    page.screenshot(path=str(shot))
    page.click("#clear-holds")
    assert page.evaluate("Math.max(...vexmorView.maxHold)") == -math.inf
    assert shot.stat().st_size > 20_000


def test_bad_control_values_are_refused_on_the_page(page, server):
    open_screen(page, server.url)
    before = page.evaluate("vexmorView.settings")
    set_control(page, "rbw", "-5")
    page.wait_for_function("vexmorView.errors.length > 0")
    assert "rbw must be between" in page.inner_text("#error")
    assert page.input_value("#rbw") == "3.2 kHz"           # back to the value in force
    set_control(page, "center", "1 GHz")
    page.wait_for_function(
        "vexmorView.errors.some(e => e.includes('center must be between'))")
    assert "center must be between" in page.inner_text("#error")
    set_control(page, "navg", "lots")                     # not even a number: refused here
    assert "not a number" in page.inner_text("#error")
    after = page.evaluate("vexmorView.settings")
    assert {k: after[k] for k in ("center", "rbw", "navg", "span")} == \
        {k: before[k] for k in ("center", "rbw", "navg", "span")}


WRITER = textwrap.dedent("""
    import sys, time, struct
    import numpy as np
    sys.path.insert(0, {here!r})
    from capture_writers import hcb, ci16_bytes
    path, fs = sys.argv[1], {fs!r}
    with open(path, "wb") as f:
        f.write(hcb("CI", xdelta=1 / fs))
    print("header", flush=True)
    sys.stdin.readline()
    n = 0
    for _ in range(8):
        t = np.arange(n, n + 16384)
        z = 0.5 * np.exp(2j * np.pi * 100e3 / fs * t)
        with open(path, "ab") as f:
            f.write(ci16_bytes(z))
        n += 16384
        time.sleep(0.15)
    with open(path, "r+b") as f:
        f.seek(40)
        f.write(struct.pack("<d", 4.0 * n))
    print("done", flush=True)
""")


def test_follow_shows_a_growing_capture_and_the_writer_finishing(page, tmp_path):
    path = tmp_path / "live.blue"
    writer = subprocess.Popen([sys.executable, "-c", WRITER.format(here=str(HERE), fs=FS),
                               str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "header"
        s = Server(path, "--follow")
        try:
            page.goto(s.url)
            page.wait_for_function("vexmorView.status !== null")
            assert "following" in page.inner_text("#capture")
            writer.stdin.write("go\n")
            writer.stdin.flush()
            seen = set()
            page.wait_for_function("vexmorView.status.samples > 0")
            deadline = time.monotonic() + 20
            while page.evaluate("vexmorView.status.ending") != "eof" and \
                    time.monotonic() < deadline:
                seen.add(page.evaluate("vexmorView.status.samples"))
                page.wait_for_timeout(50)
            assert writer.stdout.readline().strip() == "done"
            assert len(seen) >= 3   # watched it grow
            assert page.evaluate("vexmorView.status.samples") == 8 * 16384
            assert "writer finished" in page.inner_text("#status")
            freq, level, _ = peak(page)
            assert freq == pytest.approx(100e3, abs=1e3) and level == pytest.approx(-6.02, abs=0.3)
        finally:
            s.stop()
    finally:
        writer.wait(10)


# ---- every sample analysed, measurements, exports -------------------------------------
BURST_FS, BURST_AT, BURST_HZ = 100e3, 5.0, 20e3


@pytest.fixture(scope="module")
def burst_capture(tmp_path_factory):
    """Ten seconds of noise near -80 dBFS with one full-scale 1 ms tone burst at 5 s."""
    rng = np.random.default_rng(5)
    n = int(10 * BURST_FS)
    x = (1e-4 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    start, length = int(BURST_AT * BURST_FS), int(1e-3 * BURST_FS)
    k = np.arange(start, start + length)
    x[k] += np.exp(2j * np.pi * BURST_HZ / BURST_FS * k).astype(np.complex64)
    _, data = write_sigmf(tmp_path_factory.mktemp("burst") / "burst", x, BURST_FS, FC)
    return data


def test_a_1ms_burst_shows_in_max_hold_and_waterfall_at_real_time(page, burst_capture):
    s = Server(burst_capture)
    try:
        page.goto(s.url)
        page.wait_for_function("vexmorView.settings !== null && vexmorView.frame !== null")
        page.click("#play")                    # pause, go to 4.5 s, holds on and cleared
        page.wait_for_function("vexmorView.settings.playing === false")
        page.evaluate("""() => { const t = document.getElementById('time');
            t.value = '4.5'; t.dispatchEvent(new Event('change')); }""")
        page.wait_for_function("Math.abs(vexmorView.status.time - 4.5) < 1e-3")
        page.check("#maxhold")
        page.click("#clear-holds")
        page.click("#play")                    # then play through the burst at real time
        page.wait_for_function("vexmorView.status.time > 5.3", timeout=10000)
        assert page.evaluate("vexmorView.settings.speed") == "1"
        found = page.evaluate(f"""() => {{ const v = vexmorView, g = v.geometry;
            const bin = Math.round(({FC + BURST_HZ} - g.first) / g.step);
            const rows = v.rows.filter(r => r.peak[bin] > -45).length;
            return [v.maxHold[bin], Math.max(...v.maxHold.slice(0, 20)), rows,
                    document.getElementById('row-note').textContent]; }}""")
        hold, far, rows, note = found
        # the burst, well above what its own gating splatters across the band
        assert hold > -45 and far < hold - 30
        assert rows >= 1                         # and on the waterfall
        assert re.fullmatch(r"row = [\d.]+ ms, \d+ segments", note)
    finally:
        s.stop()


def play_fast_from_the_start(page):
    """Plays the whole capture again as fast as possible: a row per frame."""
    page.select_option("#speed", "max")
    page.wait_for_function("vexmorView.settings.speed === 'max'")
    page.evaluate("() => { const t = document.getElementById('time'); t.value = '0';"
                  " t.dispatchEvent(new Event('change')); }")
    page.wait_for_function("vexmorView.status.time < 0.02 && vexmorView.status.ending === 'none'")
    sent = page.evaluate("vexmorView.status.frames_sent")
    page.click("#play")
    page.wait_for_function(f"vexmorView.status.ending === 'end' && "
                           f"vexmorView.status.frames_sent > {sent} + 100")


def test_zoom_keeps_the_waterfall_and_the_hover_reads_the_data(page, server):
    open_screen(page, server.url)
    play_fast_from_the_start(page)
    rows = page.evaluate("vexmorView.rows.length")
    assert rows > 50
    trace = page.locator("#trace").bounding_box()
    x = page.evaluate(f"vexmorView.xOfFreq({FC + TONE_HZ})")
    page.mouse.move(trace["x"] + x, trace["y"] + 80)
    readout = page.locator("#hover-readout")
    freq = float(readout.get_attribute("data-freq"))
    level = float(readout.get_attribute("data-level"))
    expected = page.evaluate(f"""() => {{ const g = vexmorView.geometry;
        return vexmorView.frame[Math.round(({freq} - g.first) / g.step)]; }}""")
    assert abs(freq - (FC + TONE_HZ)) <= 1e3 and level == pytest.approx(expected, abs=1e-4)

    page.mouse.wheel(0, -100)                              # zoom in about the tone
    page.wait_for_function("vexmorView.settings.span === 400e3")
    assert page.evaluate("vexmorView.rows.length") == rows   # the rows are kept, redrawn
    painted = page.evaluate("""() => { const c = document.getElementById('waterfall');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height / 4).data;
        let lit = 0; for (let i = 0; i < d.length; i += 4) lit += d[i] + d[i + 1] + d[i + 2] > 60;
        return lit; }""")
    assert painted > 1000
    wf = page.locator("#waterfall").bounding_box()         # the pointer reads a kept row
    page.mouse.move(wf["x"] + page.evaluate(f"vexmorView.xOfFreq({FC + TONE_HZ})"), wf["y"] + 5)
    assert float(page.locator("#hover-readout").get_attribute("data-level")) > -12

    for _ in range(3):                                      # zoom out at the band edge:
        page.mouse.move(trace["x"] + trace["width"] - 30, trace["y"] + 80)   # clamped, never refused
        page.mouse.wheel(0, 100)
        page.wait_for_timeout(150)
    page.wait_for_function(f"vexmorView.settings.span === {FS}")   # the widest there is
    assert page.evaluate("vexmorView.settings.center") == FC
    assert not any("center must be" in e for e in page.evaluate("vexmorView.errors"))


def test_band_marker_reads_channel_power_like_numpy(page, server, tone_capture):
    open_screen(page, server.url)
    lo, hi = FC + TONE_HZ - 30e3, FC + TONE_HZ + 30e3
    box = page.locator("#trace").bounding_box()
    x0, x1 = (page.evaluate(f"vexmorView.xOfFreq({f})") for f in (lo, hi))
    page.mouse.move(box["x"] + x0, box["y"] + 80)
    page.mouse.down()
    page.mouse.move(box["x"] + x1, box["y"] + 80, steps=5)
    page.mouse.up()
    readout = page.locator("#band-readout")
    power, obw = float(readout.get_attribute("data-power")), float(readout.get_attribute("data-obw"))
    edges = page.evaluate("[vexmorView.band.lo, vexmorView.band.hi]")

    x = np.fromfile(tone_capture, np.complex64)[-8192:]   # the samples of the last frame
    spectrum = np.abs(np.fft.fft(x)) ** 2 / x.size ** 2
    f = FC + np.fft.fftfreq(x.size, 1 / FS)
    inside = (f >= edges[0]) & (f <= edges[1])
    assert power == pytest.approx(10 * np.log10(spectrum[inside].sum()), abs=0.2)
    assert obw < 15e3                                       # a tone: a few RBWs wide
    assert "dBFS" in readout.inner_text() and "OBW" in readout.inner_text()


def test_next_peak_steps_between_signals_and_labels_stay_apart(page, server):
    open_screen(page, server.url)
    page.keyboard.press("m")                                # marker to the peak
    readout = page.locator("#marker-readout")
    assert float(readout.get_attribute("data-freq")) == FC + TONE_HZ
    page.click("#delta")
    page.keyboard.press("p")                                # next signal, not a ripple
    assert float(readout.get_attribute("data-freq")) == FC + WEAK_HZ
    page.click("#peak")                                      # M1 on R: labels must not collide
    page.wait_for_timeout(100)
    boxes = page.evaluate("vexmorView.labelBoxes")
    assert len(boxes) == 2 and abs(boxes[0]["y"] - boxes[1]["y"]) >= 13
    page.keyboard.press("?")
    assert page.is_visible("#help") and "next peak" in page.inner_text("#help")
    page.keyboard.press("Escape")
    assert not page.is_visible("#help")


def test_slice_and_trace_exports_land_in_the_export_dir(page, tone_capture, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    out = tmp_path / "exports"
    out.mkdir()
    s = Server(tone_capture, "--export-dir", out)
    try:
        open_screen(page, s.url)
        page.evaluate(f"""() => {{ vexmorView.selection = {{lo: {FC + TONE_HZ - 20e3},
            hi: {FC + TONE_HZ + 20e3}, t0: 0.1, t1: 0.2}}; }}""")
        for _ in range(2):                                  # twice: a new name, no overwrite
            count = page.evaluate("vexmorView.exported.length")
            page.evaluate("document.getElementById('export-slice').disabled = false")
            page.click("#export-slice")
            page.wait_for_function(f"vexmorView.exported.length > {count}")
        (out / "tones-trace-001.csv").write_text("someone else's\n")   # never overwritten
        page.click("#export-trace")
        page.wait_for_function("vexmorView.exported.some(n => n.endsWith('.csv'))")
        names = sorted(p.name for p in out.iterdir())
        assert names == ["tones-slice-001.sigmf-data", "tones-slice-001.sigmf-meta",
                         "tones-slice-002.sigmf-data", "tones-slice-002.sigmf-meta",
                         "tones-trace-001.csv", "tones-trace-002.csv"]
        assert (out / "tones-trace-001.csv").read_text() == "someone else's\n"
        assert not any("/" in n for n in page.evaluate("vexmorView.exported"))
        rec = sigmf.sigmffile.fromfile(str(out / "tones-slice-001.sigmf-meta"))
        rate = rec.get_global_field("core:sample_rate")
        assert rec.get_captures()[0]["core:frequency"] == pytest.approx(FC + TONE_HZ)
        samples = rec.read_samples()
        assert samples.size == pytest.approx(0.1 * rate, abs=1)
        assert rate >= 40e3 * 1.25 and FS / rate == int(FS / rate)
        # the tone, now at DC and -6 dBFS; the weak one outside the band is gone
        spectrum = np.abs(np.fft.fft(samples)) / samples.size
        assert 20 * np.log10(spectrum[0]) == pytest.approx(-6.02, abs=0.3)
        assert rec.get_annotations()[0]["core:freq_lower_edge"] == pytest.approx(FC + TONE_HZ - 20e3)
        rows = (out / "tones-trace-002.csv").read_text().splitlines()
        assert rows[1] == "frequency_hz,average_dbfs,peak_dbfs" and len(rows) == 2 + 1601
    finally:
        s.stop()


def test_overview_of_the_whole_recording_links_to_the_trace(page, server):
    open_screen(page, server.url)
    page.select_option("#wf-mode", "overview")
    page.wait_for_function("vexmorView.overview && vexmorView.overview.done === "
                           "vexmorView.overview.rows", timeout=OVERVIEW_WAIT_MS)
    rows, loudest = page.evaluate(f"""() => {{ const o = vexmorView.overview;
        const bin = Math.round(({FC + TONE_HZ} - o.first) / o.step);
        let loud = 0; for (let r = 0; r < o.rows; r++) loud += o.peak[r * o.bins + bin] > -10;
        return [o.rows, loud]; }}""")
    assert rows >= 16 and loudest == rows        # the tone in every row of the recording
    assert "overview:" in page.inner_text("#overview-note")

    box = page.locator("#waterfall").bounding_box()   # click at 2/3 of the recording
    ph = box["height"] - 6
    after_new_frame(page, lambda: page.mouse.click(box["x"] + 300, box["y"] + ph * 2 / 3),
                    "vexmorView.settings.playing === false")
    page.wait_for_function(f"Math.abs(vexmorView.frameTime - {SECONDS * 2 / 3}) < 0.01")
    # the cursor follows the status that comes after the frame
    page.wait_for_function(f"Math.abs(vexmorView.timeCursorY - {ph * 2 / 3}) <= 3", timeout=10000)

    page.mouse.move(box["x"] + 300, box["y"] + ph * 2 / 3)   # shift-wheel: zoom in time there
    page.keyboard.down("Shift")
    page.mouse.wheel(0, -100)
    page.keyboard.up("Shift")
    page.wait_for_function("vexmorView.overviewWindow !== null")
    t0, t1 = page.evaluate("[vexmorView.overviewWindow.t0, vexmorView.overviewWindow.t1]")
    assert t1 - t0 == pytest.approx(SECONDS / 2) and t0 < SECONDS * 2 / 3 < t1
    page.keyboard.press("Home")
    assert page.evaluate("vexmorView.overviewWindow") is None

    set_control(page, "span", "400 kHz")          # a new geometry: the overview is redone
    page.wait_for_function("vexmorView.settings.span === 400e3 && vexmorView.overview && "
                           "vexmorView.overview.first === vexmorView.geometry.first && "
                           "vexmorView.overview.bins === 801 && "
                           "vexmorView.overview.done === vexmorView.overview.rows",
                           timeout=OVERVIEW_WAIT_MS)
