"""SoapySDR devices through the system's SoapySDR and a test device module."""
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import vexmor
from vexmor.live import LiveError, open_source

from live_helpers import read_samples
from soapy_device import build_module, isolate

PKG = str(pathlib.Path(vexmor.__file__).resolve().parents[1])


@pytest.fixture(scope="module")
def device_env():
    folder = build_module()
    return dict(os.environ, PYTHONPATH=PKG, **isolate(folder))


def peak_hz(x, fs):
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(x)))
    return (np.argmax(spectrum) - len(x) / 2) * fs / len(x)


def test_the_tone_follows_tune_rate_and_gain(device_env):
    with open_source("soapy:driver=vexmor_test", fs=1e6, centre=100e6, gain=50) as src:
        assert (src.fs, src.centre, src.gain) == (1e6, 100e6, 50.0)
        assert src.rates == [1e6, 2.4e6, 10e6, 20e6] and src.gains == (0.0, 50.0)
        assert src.hw == "vexmor_test vexmor-test-1 serial=0001"
        x = read_samples(src, 8192)
        assert abs(peak_hz(x, 1e6) - 100e3) < 1e6 / 8192
        np.testing.assert_allclose(np.abs(x), 0.9, rtol=1e-4)
        src.set_gain(30)
        src.tune(100.3e6)
        src.set_rate(2.4e6)
        events = [e for e in src.take_events() if e.kind != "lost"]   # a loaded machine may drop
        assert [(e.kind, e.value) for e in events] == [("retune", 100.3e6), ("rate", 2.4e6)]
        read_samples(src, events[-1].index - src.position)    # what came before the changes
        y = read_samples(src, 8192)
        assert abs(peak_hz(y, 2.4e6) + 200e3) < 2.4e6 / 8192
        np.testing.assert_allclose(np.abs(y), 0.09, rtol=1e-3)


def test_overflows_and_timeouts_are_counted_where_they_happened(device_env):
    with open_source("soapy:driver=vexmor_test,signal=counter", fs=1e6) as src:
        blocks = [read_samples(src, 20000)]
        src.write_setting("timeout", 3)
        src.write_setting("overflow", 12345)
        lost = []
        while not any(e.value == 12345 for e in lost) and sum(map(len, blocks)) < 5_000_000:
            blocks.append(read_samples(src, 100000))   # a loaded machine reads behind the device
            lost += [e for e in src.take_events() if e.kind == "lost"]
        # events run ahead of the reads: read past the last loss reported
        blocks.append(read_samples(src, max(e.index for e in lost) - src.position + 1000))
        lost += [e for e in src.take_events() if e.kind == "lost"]
        assert src.overflows >= 12345 and src.timeouts >= 3
        injected = next(e for e in lost if e.value == 12345)
        assert src.time_of(injected.index) - src.time_of(0) == pytest.approx(
            (injected.index + sum(e.value for e in lost if e.index <= injected.index)) / 1e6,
            abs=1e-6)   # epoch seconds hold ~0.2 us
    counter = np.concatenate(blocks).real.astype(np.int64)
    steps = np.diff(counter)
    jumps = np.flatnonzero(steps != 1)
    reported = {}   # a gap may be reported in parts (the device's and the ring's, taken apart)
    for e in lost:
        reported[e.index] = reported.get(e.index, 0) + e.value
    # every gap in the counter is a loss reported where it happened, and no loss is invented
    assert [(j + 1, steps[j] - 1) for j in jumps] == [(i, v) for i, v in reported.items()
                                                      if i < len(counter)]
    assert counter[0] == 0


def test_an_unread_device_keeps_one_loss_per_gap(device_env):
    with open_source("soapy:driver=vexmor_test,signal=counter", fs=2.4e6) as src:
        first = read_samples(src, 1000)
        time.sleep(1.5)                               # the ring (1 M samples) fills, then drops
        assert src.overflows > 0                      # counted before anything reads again
        rest = read_samples(src, 3_000_000)
        lost = [e for e in src.take_events() if e.kind == "lost"]
    counter = np.concatenate([first, rest]).real.astype(np.int64)
    steps = np.diff(counter)
    gaps = np.flatnonzero(steps != 1)
    assert len(gaps) == 1 and len(lost) == 1        # one gap, told once
    assert lost[0].index == gaps[0] + 1 and lost[0].value == steps[gaps[0]] - 1


def test_a_stream_that_fails_ends_with_a_message(device_env):
    said = []
    with open_source("soapy:driver=vexmor_test", fs=1e6, on_status=said.append) as src:
        read_samples(src, 1000)
        src.write_setting("fail", "now")
        deadline = time.monotonic() + 10
        while not src.ended and time.monotonic() < deadline:
            src.read(65536, timeout=0.5)
        assert src.ended and len(src.read(10)) == 0
    assert said == ["soapy:driver=vexmor_test: the device stopped streaming: STREAM_ERROR"]


def test_no_such_device_lists_the_devices_found(device_env):
    with pytest.raises(LiveError) as e:
        open_source("soapy:driver=nosuch")
    text = str(e.value)
    assert "\n" not in text and text.startswith('soapy:driver=nosuch: no SoapySDR device matches')
    assert "devices found: driver=vexmor_test,label=vexmor test device,serial=0001" in text


def test_without_soapysdr_one_line_names_the_packages(device_env):
    code = ("from vexmor.live.soapy import SoapySource\n"
            "try:\n    SoapySource('driver=vexmor_test', libraries=('libNoSoapyHere.so',))\n"
            "except ValueError as e:\n    print(e)\n")
    proc = subprocess.run([sys.executable, "-c", code], env=device_env, capture_output=True,
                          text=True, timeout=60)
    line = proc.stdout.strip()
    assert proc.returncode == 0 and "\n" not in line, proc.stderr
    for package in ("Debian/Ubuntu: libsoapysdr0.8", "Fedora: SoapySDR", "Homebrew: soapysdr"):
        assert package in line


def test_record_with_overflow_retune_and_ctrl_c_reads_back(device_env, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    script = tmp_path / "drive.py"
    script.write_text(DRIVER)
    proc = subprocess.Popen([sys.executable, str(script), str(tmp_path / "rec")], env=device_env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    marks = json.loads(out.splitlines()[-1])
    handle = sigmf.sigmffile.fromfile(str(tmp_path / "rec"))
    n = handle.sample_count
    x = handle.read_samples()
    counter = x.real.astype(np.int64)
    jumps = np.flatnonzero(np.diff(counter) != 1)
    gaps = np.diff(counter)[jumps] - 1
    assert 4000 in gaps or (len(gaps) and gaps.max() > 4000)   # the overflow's gap, or it
    # merged with what a loaded machine lost at the same place; every gap is annotated
    annotations = handle.get_annotations()
    assert [(a["core:sample_start"], a["core:label"]) for a in annotations] == [
        (j + 1, f"overflow: {g} samples lost") for j, g in zip(jumps, gaps)]
    assert handle.get_global_info()["vexmor:samples_lost"] == gaps.sum()
    captures = handle.get_captures()
    assert [c["core:frequency"] for c in captures] == [100e6, 433e6]
    retune_at = captures[1]["core:sample_start"]
    np.testing.assert_array_equal(x.imag[:retune_at], 100.0)          # the device's centre
    np.testing.assert_array_equal(x.imag[retune_at:], 433.0)          # sample-exact segment
    started = captures[0]["core:datetime"]
    assert started.endswith("Z") and abs(
        np.datetime64(started[:-1]).astype("datetime64[ms]").astype(float) / 1e3
        - marks["opened"]) < 2.0
    assert n > retune_at > 0 and handle.get_global_info()["core:hw"].startswith("vexmor_test")


# Runs `vexmor record` in a thread-free way: the command in this process, a timer
# thread that injects the overflow, retunes, then sends SIGINT.
DRIVER = r"""
import json, os, signal, sys, threading, time
from vexmor.__main__ import main
from vexmor.live import soapy

opened = {}
real_init = soapy.SoapySource.__init__

def init(self, *a, **kw):
    real_init(self, *a, **kw)
    opened["t"] = time.time()
    def drive():
        time.sleep(0.3)
        self.write_setting("overflow", 4000)
        time.sleep(0.3)
        self.tune(433e6)
        time.sleep(0.3)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=drive, daemon=True).start()

soapy.SoapySource.__init__ = init
status = main(["record", "soapy:driver=vexmor_test,signal=counter", "--fs", "1M", "--fc", "100M",
               "--out", sys.argv[1]])
print(json.dumps({"opened": opened["t"], "status": status}))
sys.exit(status)
"""


def test_spectrum_of_a_live_device_finds_its_tone(device_env):
    env = dict(device_env)
    argv = [sys.executable, "-m", "vexmor", "spectrum", "soapy:driver=vexmor_test", "--fs", "1M",
            "--fc", "100M", "--duration", "0.5s", "--span", "500k", "--rbw", "2k", "--json"]
    proc = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    doc = json.loads(proc.stdout)
    assert doc["center_hz"] == 100e6 and doc["seconds"] <= 0.5
    assert abs(doc["peaks"][0]["hz"] - 100.1e6) <= 2 * doc["bin_hz"]


def test_view_source_retunes_only_outside_the_band_and_never_mixes_centres(device_env):
    import numpy as np

    from vexmor.view.live import LiveViewSource

    out = np.empty(4096, np.complex64)
    with LiveViewSource(open_source("soapy:driver=vexmor_test,signal=counter", fs=1e6,
                                    centre=100e6)) as view:
        assert view.describe()["file_type"] == "live" and view.length() is None
        assert not view.want_centre(100.3e6, 300e3)        # fits in 99.5 .. 100.5 MHz
        assert view.want_centre(433e6, 300e3)
        blocks, centres = [], []
        while len(blocks) < 400 and not (centres and centres[-1] == 433e6):
            block, why = view.read(4096, out)
            assert why in ("none", "waiting")
            blocks.append(block.imag.copy())
            centres.append(view.fc)
        for imag, fc in zip(blocks, centres):
            np.testing.assert_array_equal(imag, fc / 1e6)   # each block at the centre it reports
        assert centres[-1] == 433e6
        with pytest.raises(ValueError, match="cannot seek"):
            view.seek(0)


@pytest.fixture(scope="module")
def remote(device_env, tmp_path_factory):
    """(uri, environment) of the test device served by SoapySDRServer on loopback."""
    from soapy_device import remote_server

    with remote_server(device_env["SOAPY_SDR_PLUGIN_PATH"], tmp_path_factory.mktemp("remote")) \
            as (url, client):
        uri = f"soapy:driver=remote,remote={url},remote:driver=vexmor_test,remote:prot=tcp," \
              "remote:format=CF32"
        yield uri, dict(device_env, **client,
                        PYTHONPATH=os.pathsep.join([PKG, str(pathlib.Path(__file__).parent)]))


def test_the_test_device_through_soapyremote(remote, tmp_path):
    uri, env = remote
    proc = subprocess.run([sys.executable, "-c", REMOTE_DRIVER, uri, str(tmp_path / "x.npz")],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    said = json.loads(proc.stdout.splitlines()[-1])
    assert said["settings"] == [1e6, 100e6, 50.0, [1e6, 2.4e6, 10e6, 20e6], [0.0, 50.0]]
    assert said["hw"].startswith("vexmor_test")
    x = np.load(tmp_path / "x.npz")
    # the tone, then the gain and the centre changed over the wire
    assert abs(peak_hz(x["before"], 1e6) - 100e3) < 1e6 / 8192
    np.testing.assert_allclose(np.abs(x["before"]), 0.9, rtol=1e-4)
    assert said["events"] == [["retune", 100.3e6]]
    assert abs(peak_hz(x["after"], 1e6) + 200e3) < 1e6 / 8192
    np.testing.assert_allclose(np.abs(x["after"]), 0.09, rtol=1e-3)
    # the sample counter runs on without a gap; the centre changes once, after the call.
    # SoapyRemote's server reads the device from the stream's setup on, and the test
    # device counts from its activation, so the count may start over once, early.
    counter = x["counter"].real.astype(np.int64)
    start = np.flatnonzero(counter == 0)[-1]
    steps = np.diff(counter[start:])
    gaps = [[start + j + 1, int(steps[j]) - 1] for j in np.flatnonzero(steps != 1)]
    assert start < said["retune_at"] and gaps == [g for g in said["lost"] if g[0] > start]
    centre = x["counter"].imag
    switch = np.flatnonzero(centre != 100.0)
    assert len(switch) and switch[0] >= said["retune_at"]
    np.testing.assert_array_equal(centre[switch[0]:], 433.0)
    # with SoapyRemote's client module loaded, the listing still lists and stays bounded
    assert said["nosuch"].startswith("soapy:driver=nosuch: no SoapySDR device matches")
    assert "devices found: driver=vexmor_test,label=vexmor test device,serial=0001" in \
        said["nosuch"]


# Runs in a child: SoapySDR loads its modules once per process, and this one
# needs SoapyRemote's client module and the loopback-only view of the network.
REMOTE_DRIVER = r"""
import json, sys, time
import numpy as np
from vexmor.live import LiveError, open_source
from live_helpers import read_samples

uri, out = sys.argv[1], sys.argv[2]
said, arrays = {}, {}
with open_source(uri, fs=1e6, centre=100e6, gain=50) as src:
    said["settings"] = [src.fs, src.centre, src.gain, src.rates, list(src.gains)]
    said["hw"] = src.hw
    arrays["before"] = read_samples(src, 8192)
    src.set_gain(30)
    src.tune(100.3e6)
    events = [e for e in src.take_events() if e.kind != "lost"]   # a loaded machine may drop
    said["events"] = [[e.kind, e.value] for e in events]
    read_samples(src, events[-1].index - src.position + 50000)   # what was on the wire
    arrays["after"] = read_samples(src, 8192)
with open_source(uri + ",signal=counter", fs=1e6, centre=100e6) as src:
    first = read_samples(src, 30000)
    src.tune(433e6)
    events = src.take_events()
    said["retune_at"] = [e for e in events if e.kind == "retune"][-1].index
    arrays["counter"] = np.concatenate([first, read_samples(src, 120000)])
    said["lost"] = [[e.index, e.value] for e in events + src.take_events() if e.kind == "lost"]
started = time.monotonic()
try:
    open_source("soapy:driver=nosuch")
except LiveError as e:
    said["nosuch"] = str(e)
said["nosuch_seconds"] = time.monotonic() - started
np.savez(out, **arrays)
print(json.dumps(said))
"""
