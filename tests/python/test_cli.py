"""The command line on small captures made here: output, PNGs and exit codes."""
import io
import json
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from vexmor.__main__ import main
from vexmor._capture import write_sigmf

FS = 48_000.0

def cli(argv, capsys):
    rc = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return rc, captured.out, captured.err

@pytest.fixture
def tone_capture(tmp_path):
    """Two tones: -6 dBFS at +3 kHz and -26 dBFS at -9 kHz around 100 MHz."""
    n = np.arange(1 << 15)
    x = (0.5 * np.exp(2j * np.pi * 3000 / FS * n) + 0.05 * np.exp(-2j * np.pi * 9000 / FS * n))
    meta, data = write_sigmf(tmp_path / "tones", x.astype(np.complex64), FS, 100e6)
    return data

def test_info_reports_metadata_and_provenance(tone_capture, capsys):
    rc, out, err = cli(["info", tone_capture], capsys)
    assert rc == 0 and err == ""
    assert "file type  sigmf" in out
    assert "48000.000 Hz  (from core:sample_rate)" in out
    assert "100000000.000 Hz  (from core:frequency)" in out
    assert "(from sigmf)" in out and "Z" in out
    assert "32768 samples, 0.682667 s" in out
    # the metadata file names the same capture
    rc, out2, _ = cli(["info", tone_capture.with_suffix(".sigmf-meta")], capsys)
    assert rc == 0 and out2 == out

def test_spectrum_finds_both_tones_and_writes_pngs(tone_capture, tmp_path, capsys):
    png = tmp_path / "s.png"
    rc, out, _ = cli(["spectrum", tone_capture, "--span", 30e3, "--rbw", 100, "--png", png], capsys)
    assert rc == 0
    lines = out.splitlines()
    peaks = [(float(line.split()[0]), float(line.split()[2])) for line in lines[1:3]]
    assert abs(peaks[0][0] - 100.003e6) < 100 and abs(peaks[0][1] + 6.0) < 0.5
    assert abs(peaks[1][0] - 99.991e6) < 100 and abs(peaks[1][1] + 26.0) < 0.5
    assert png.stat().st_size > 10_000 and png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    wf = tmp_path / "w.png"
    rc, out, _ = cli(["spectrum", tone_capture, "--span", 30e3, "--rbw", 200, "--navg", 2,
                      "--center", 100.001e6, "--png", wf, "--waterfall"], capsys)
    assert rc == 0 and wf.stat().st_size > 10_000

def test_acquire_finds_the_carrier_of_a_bpsk_capture(tmp_path, capsys):
    rng = np.random.default_rng(3)
    sym = np.repeat(rng.choice([-1.0, 1.0], 6000), 8)
    x = sym * np.exp(2j * np.pi * 123 * np.arange(sym.size) / 8000)
    _, data = write_sigmf(tmp_path / "bpsk", x.astype(np.complex64), 8000.0, 0.0)
    rc, out, _ = cli(["acquire", data, "--symbol-rate", 1000], capsys)
    assert rc == 0
    hz = float(out.split()[2])
    assert abs(hz - 123) < 8000 / 512  # within one transform bin
    noise = (rng.standard_normal(4000) + 1j * rng.standard_normal(4000)) * 1e-3
    _, quiet = write_sigmf(tmp_path / "quiet", noise.astype(np.complex64), 8000.0, 0.0)
    rc, out, _ = cli(["acquire", quiet, "--symbol-rate", 1000], capsys)
    assert rc == 1 and out.startswith("no carrier found after ")

def test_follow_prints_levels_while_a_writer_appends(tmp_path, capsys):
    raw = tmp_path / "live.cf32"
    raw.write_bytes(b"")
    chunk = np.full(1000, 0.1 + 0j, np.complex64).tobytes()

    def writer():
        with open(raw, "ab") as f:
            for _ in range(3):
                f.write(chunk[:4001])  # split a sample across writes
                f.flush()
                time.sleep(0.05)
                f.write(chunk[4001:])
                f.flush()
                time.sleep(0.05)

    t = threading.Thread(target=writer)
    t.start()
    try:
        rc, out, _ = cli(["follow", raw, "--sample-type", "cf32", "--timeout", "0.8",
                          "--block", 1000], capsys)
    finally:
        t.join(5)
    assert rc == 0
    assert "-20.0 dBFS" in out
    assert out.strip().endswith("ended (timeout) after 3000 samples")

def test_follow_ends_cleanly_on_ctrl_c(tmp_path):
    raw = tmp_path / "live.cf32"
    raw.write_bytes(np.ones(10, np.complex64).tobytes())
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "follow", str(raw), "--sample-type",
                             "cf32", "--timeout", "0", "--grace", "0.2", "--block", "10"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 20
        line = proc.stdout.readline()  # the first level line: the follower is waiting now
        assert "dBFS" in line
        time.sleep(0.3)
        proc.send_signal(2)
        out, err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "ended (interrupted) after 10 samples" in out and "Traceback" not in err

@pytest.mark.parametrize("argv,message", [
    (["info", "/no/such/capture.cf32"], "no such file"),
    (["spectrum", "{broken}", "--span", "1e3", "--rbw", "10"], "cannot open capture"),
    (["spectrum", "{tones}", "--span", "abc", "--rbw", "10"], "not a number: 'abc'"),
    (["spectrum", "{tones}", "--span", "-5", "--rbw", "10"], "must be a positive"),
    (["spectrum", "{tones}", "--span", "nan", "--rbw", "10"], "must be a positive"),
    (["acquire", "{tones}"], "--symbol-rate"),
    (["acquire", "{raw}", "--symbol-rate", "100"], "declares no sample rate"),
    (["frobnicate"], "invalid choice"),
])
def test_bad_input_is_one_line_with_exit_code_2(argv, message, tone_capture, tmp_path):
    broken = tmp_path / "orphan.sigmf-data"  # SigMF data without its metadata
    broken.write_bytes(b"\0" * 64)
    raw = tmp_path / "x.cf32"
    raw.write_bytes(np.zeros(64, np.complex64).tobytes())
    argv = [a.format(broken=broken, tones=tone_capture, raw=raw) for a in argv]
    proc = subprocess.run([sys.executable, "-m", "vexmor", *argv], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert len(proc.stderr.strip().splitlines()) == 1 and message in proc.stderr
    assert "Traceback" not in proc.stderr

def test_demo_acquires_within_a_bin_and_receives_every_frame(tmp_path, capsys):
    rc, out, _ = cli(["demo", "--out", tmp_path], capsys)
    assert rc == 0, out
    acq = next(line for line in out.splitlines() if line.startswith("acquisition:"))
    error = float(acq.split("error ")[1].split(" Hz")[0])
    bin_hz = float(acq.split("bin ")[1].split(" Hz")[0])
    assert abs(error) <= bin_hz
    assert out.strip().endswith("16/16 frames received intact")
    assert (tmp_path / "demo_spectrum.png").stat().st_size > 10_000
    meta = json.loads((tmp_path / "demo.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "cf32_le"
