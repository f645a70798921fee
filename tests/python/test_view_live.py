"""`vexmor view SOURCE`: the screen on a live SoapySDR test device, in a real Chromium.

The test device streams a tone fixed at 100.1 MHz (0.9 at 50 dB gain, -0.92 dBFS), so a
retune moves it in baseband and the screen must show it where it is in RF.
"""
import asyncio
import datetime
import json
import math
import os
import re
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from soapy_device import build_module, isolate
from test_view import ENV, Server, after_new_frame, next_json, on_thread, peak, \
    set_control, ws_url

aiohttp = pytest.importorskip("aiohttp")
sigmf = pytest.importorskip("sigmf")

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


# ---- recording from the page, the rate control, and what a live page hides -----------------
FILE_ONLY = ("#hold-whole", "#wf-mode", "#time", "#export-slice", "#speed")


def tone_at(x, fs):
    """Frequency of the strongest bin of x, Hz (numpy's FFT)."""
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(x)))
    return (np.argmax(spectrum) - len(x) // 2) * fs / len(x)


@pytest.fixture
def recording_server(live_env, tmp_path):
    out = tmp_path / "recordings"
    out.mkdir()
    s = Server(SOURCE, "--fs", "1M", "--fc", "100M", "--gain", "50", "--export-dir", out)
    yield s, out
    assert s.stop() == 0


def test_record_a_retune_and_stop_reads_back_as_sigmf(page, recording_server):
    server, out = recording_server
    errors = open_live(page, server.url)
    for selector in FILE_ONLY:
        assert not page.is_visible(selector), selector
    assert page.is_visible("#record") and page.is_enabled("#record")

    page.click("#record")
    page.wait_for_function("vexmorView.recording !== null && vexmorView.recording.seconds > 0.3")
    set_control(page, "center", "100.3 MHz")           # leaves the band: the device retunes
    page.wait_for_function("vexmorView.status.fc === 100.3e6")
    page.select_option("#rate", "2400000")             # refused while recording
    page.wait_for_function("vexmorView.errors.some(e => e.includes('stop recording first'))")
    page.wait_for_function("vexmorView.recording.seconds > 1.0")
    readout = page.inner_text("#record-readout")
    page.click("#record")
    page.wait_for_function("vexmorView.recordings.length === 1 && vexmorView.recording === null")
    done = page.evaluate("vexmorView.recordings[0]")
    assert errors == []
    assert re.fullmatch(r"vexmor-\d{8}T\d{6}Z\.sigmf-meta", done["name"])
    assert done["name"] in readout and "samples lost" in readout
    assert sorted(p.name for p in out.iterdir()) == [done["name"].replace("meta", "data"),
                                                     done["name"]]

    handle = sigmf.sigmffile.fromfile(str(out / done["name"]))
    g = handle.get_global_info()
    assert g["core:sample_rate"] == 1e6 and g["core:datatype"] == "cf32_le"
    assert handle.sample_count == done["samples"] > 0
    captures = handle.get_captures()
    assert [c["core:frequency"] for c in captures] == [100e6, 100.3e6]
    when = datetime.datetime.strptime(captures[0]["core:datetime"], "%Y-%m-%dT%H:%M:%S.%fZ")
    age = datetime.datetime.utcnow() - when
    assert datetime.timedelta(0) < age < datetime.timedelta(minutes=2)
    # the test device's tone stays at 100.1 MHz: +100 kHz, then -200 kHz in baseband
    x = handle.read_samples()
    cut = captures[1]["core:sample_start"]
    assert 0 < cut < len(x)
    lost = sum(a.get("vexmor:lost", 0) for a in handle.get_annotations())
    assert g["vexmor:samples_lost"] == lost == done["lost"]
    before, after = x[max(0, cut - 65536):cut], x[cut:cut + 65536]
    assert tone_at(before, 1e6) == pytest.approx(TONE - 100e6, abs=1e6 / len(before))
    assert tone_at(after, 1e6) == pytest.approx(TONE - 100.3e6, abs=1e6 / len(after))


def test_the_rate_control_sets_the_device_and_the_page_follows(page, recording_server):
    server, _ = recording_server
    errors = open_live(page, server.url)
    choices = page.eval_on_selector_all("#rate option", "os => os.map(o => +o.value)")
    assert choices == [1e6, 2.4e6, 10e6, 20e6]          # the test device's list
    assert page.input_value("#rate") == "1000000"
    before = page.evaluate("vexmorView.status.time")
    page.select_option("#rate", "2400000")
    page.wait_for_function("vexmorView.info.fs === 2.4e6 && vexmorView.settings.rate === 2.4e6")
    assert page.evaluate("vexmorView.status.time") >= before      # the clock runs on
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    g = page.evaluate("vexmorView.geometry")
    low, high = g["first"], g["first"] + (g["bins"] - 1) * g["step"]
    # the whole band again, 2.4 MHz / 1.28 wide, and the tone where it is in RF
    assert high - low == pytest.approx(2.4e6 / 1.28, rel=0.01)
    assert (low + high) / 2 == pytest.approx(100e6, abs=g["step"])
    freq, level, _ = peak(page)
    assert freq == pytest.approx(TONE, abs=g["step"])
    assert level == pytest.approx(LEVEL, abs=0.3)
    assert "2.4 MS/s" in page.inner_text("#capture")
    assert page.evaluate("vexmorView.controls.center.max") == 300e9
    assert errors == []


def test_a_paused_page_keeps_recording_and_closing_it_closes_the_recording(recording_server):
    server, out = recording_server

    async def exchange():
        async with aiohttp.ClientSession() as http, \
                http.ws_connect(ws_url(server.url)) as ws:
            await next_json(ws, "status")
            await ws.send_str(json.dumps({"type": "record", "on": True}))
            started = await next_json(ws, "recording")
            first_meta = (out / started["name"]).stat().st_ino   # written when it starts
            await ws.send_str(json.dumps({"type": "set", "values": {"playing": False}}))
            while True:   # paused: no rows, but the recording grows
                status = await next_json(ws, "status")
                if not status["playing"] and status["recording"]["seconds"] > 0.5:
                    break
            return started, status, first_meta
        # leaving the block closes the page

    started, paused, first_meta = on_thread(exchange)
    assert started["active"] and paused["recording"]["name"] == started["name"]
    meta = out / started["name"]
    deadline = time.monotonic() + 10
    # the server closes the recording once the page is gone: the metadata is replaced
    while meta.stat().st_ino == first_meta and time.monotonic() < deadline:
        time.sleep(0.05)
    assert meta.stat().st_ino != first_meta
    handle = sigmf.sigmffile.fromfile(str(meta))
    assert handle.sample_count >= 0.5e6                 # what arrived while paused is in it
    assert [c["core:frequency"] for c in handle.get_captures()] == [100e6]
    x = handle.read_samples()[-65536:]
    assert tone_at(x, 1e6) == pytest.approx(TONE - 100e6, abs=1e6 / len(x))


def test_the_source_ending_closes_the_recording_holding_exactly_what_arrived(tmp_path):
    """Samples on standard input: the recording holds the ones after Record, bit for bit."""
    rng = np.random.default_rng(3)
    before, after = (rng.standard_normal((2, n)).astype(np.float32).view(np.complex64).ravel()
                     for n in (100_000, 300_000))
    out = tmp_path / "recordings"
    out.mkdir()
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", "-", "--fs", "1M", "--fc",
                             "433.92M", "--sample-type", "cf32", "--export-dir", str(out)],
                            env=ENV, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        url = re.search(r"http://\S+", proc.stdout.readline().decode()).group(0)

        async def exchange():
            async with aiohttp.ClientSession() as http, \
                    http.ws_connect(ws_url(url)) as ws:
                proc.stdin.write(before.tobytes())
                proc.stdin.flush()
                while (await next_json(ws, "status"))["analysed"] < len(before):
                    pass
                await ws.send_str(json.dumps({"type": "record", "on": True}))
                started = await next_json(ws, "recording")
                proc.stdin.write(after.tobytes())
                proc.stdin.close()                       # the source ends
                return started, await next_json(ws, "recording")

        started, ended = on_thread(exchange)
    finally:
        proc.terminate()
        proc.wait(10)
    assert started["active"] and not ended["active"] and ended["name"] == started["name"]
    assert ended["why"] == "the source ended" and ended["lost"] == 0
    handle = sigmf.sigmffile.fromfile(str(out / ended["name"]))
    assert handle.get_global_info()["core:sample_rate"] == 1e6
    assert [c["core:frequency"] for c in handle.get_captures()] == [433.92e6]
    np.testing.assert_array_equal(handle.read_samples(), after)


def test_without_an_export_dir_the_record_button_is_off_and_the_server_refuses(
        page, live_server):
    open_live(page, live_server.url)
    assert page.is_visible("#record") and not page.is_enabled("#record")
    assert "--export-dir" in page.get_attribute("#record", "title")
    assert "--export-dir" in page.inner_text("#record-note")

    async def exchange():
        async with aiohttp.ClientSession() as http, \
                http.ws_connect(ws_url(live_server.url)) as ws:
            await next_json(ws, "status")
            await ws.send_str(json.dumps({"type": "record", "on": True}))
            return (await next_json(ws, "error"))["message"]

    message = on_thread(exchange)
    assert message.startswith("record: ") and "--export-dir" in message
    assert "\n" not in message


def test_recording_names_are_never_reused(tmp_path):
    from vexmor.view.recording import claim

    when = 1765680000.0
    names = [claim(tmp_path, when).name for _ in range(3)]
    assert names == ["vexmor-20251214T024000Z", "vexmor-20251214T024000Z-2",
                     "vexmor-20251214T024000Z-3"]
    (tmp_path / "vexmor-20251214T024001Z.sigmf-meta").write_text("keep")   # half a pair
    assert claim(tmp_path, when + 1).name == "vexmor-20251214T024001Z-2"
    assert (tmp_path / "vexmor-20251214T024001Z.sigmf-meta").read_text() == "keep"
    assert not (tmp_path / "vexmor-20251214T024001Z.sigmf-data").exists()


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
for line in sys.stdin:              # "rate": the flowgraph's rate doubles while it runs
    tone.set_sampling_freq(2 * fs)
    throttle.set_sample_rate(2 * fs)
    sink.set_samp_rate(2 * fs)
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
    assert not page.is_visible("#gain")              # a stream with no gain or rate to set
    assert not page.is_visible("#rate")
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    freq, level, _ = peak(page)
    assert freq == pytest.approx(100.125e6, abs=page.evaluate("vexmorView.geometry.step"))
    assert level == pytest.approx(20 * math.log10(0.5), abs=0.3)

    proc.stdin.write("rate\n")                      # set_samp_rate reaches the page
    proc.stdin.flush()
    page.wait_for_function("vexmorView.info.fs === 2e6 && vexmorView.frame !== null")
    page.wait_for_function(f"vexmorView.framesReceived > "
                           f"{page.evaluate('vexmorView.framesReceived')}")
    g = page.evaluate("vexmorView.geometry")
    assert (g["bins"] - 1) * g["step"] == pytest.approx(2e6 / 1.28, rel=0.01)
    freq, level, _ = peak(page)
    assert freq == pytest.approx(100.125e6, abs=g["step"])
    assert level == pytest.approx(20 * math.log10(0.5), abs=0.3)
    assert errors == []
    out, err = proc.communicate("", timeout=30)     # end of input stops the flowgraph
    assert proc.returncode == 0, err[-3000:]
    assert out.startswith("lost ")
