"""The command line on small captures made here: output, PNGs and exit codes."""
import json
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from vexmor.__main__ import main
from vexmor.capture import write_sigmf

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
    assert "48 kS/s  (from core:sample_rate)" in out
    assert "100 MHz  (from core:frequency)" in out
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
    assert lines[1].split()[1:] == ["MHz", lines[1].split()[2], "dBFS"]
    peaks = [(float(line.split()[0]) * 1e6, float(line.split()[2])) for line in lines[1:3]]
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
    rc, out, _ = cli(["acquire", data, "--symbol-rate", "1k", "--json"], capsys)
    assert rc == 0
    result = json.loads(out)
    assert result["bin_hz"] == 8000 / 512 and abs(result["hz"] - 123) < result["bin_hz"]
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
    assert "-20.0 dBFS" in out and "S/s" in out.splitlines()[0]
    assert out.strip().splitlines()[-1].startswith("ended (timeout) after 3000 samples in ")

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
    assert proc.returncode == 130, err
    assert "ended (interrupted) after 10 samples" in out and "Traceback" not in err

@pytest.mark.parametrize("argv,message", [
    (["info", "/no/such/capture.cf32"], "no such file"),
    (["spectrum", "{tones}", "--span", "30k", "--rbw", "100", "--center", "50e6"],
     "choose a centre from 99.991 MHz to 100.009 MHz"),
    (["spectrum", "{tones}", "--span", "1e3", "--rbw", "1e3"], "at most 750 Hz"),
    (["spectrum", "{tones}", "--span", "30k", "--rbw", "0.01"], "RBW 10 mHz needs more samples"),
    (["spectrum", "{tones}", "--span", "30k", "--rbw", "100", "--png", "{tmp}/out.txt"],
     "must end in .png"),
    (["spectrum", "{tones}", "--span", "30k", "--rbw", "100", "--png", "{tmp}/no/dir/s.png"],
     "no such directory"),
    (["spectrum", "{tones}", "--span", "30k", "--rbw", "100", "--waterfall", "--png",
      "{tmp}/w.png", "--range=-20:-80"], "LOW must be below HIGH"),
    (["acquire", "{tones}", "--symbol-rate", "1e9"], "at most the sample rate 48 kHz"),
    (["acquire", "{tones}", "--symbol-rate", "1k", "--resolution", "0.5"], "at least 1.464844 Hz"),
    (["follow", "{raw}", "--timeout", "-1"], "out of range: 0 (wait forever) .. 4294967.295"),
    (["follow", "{raw}", "--timeout", "1e300"], "out of range: 0 (wait forever) .. 4294967.295"),
    (["follow", "{raw}", "--grace", "nan"], "out of range"),
    (["follow", "{raw}", "--block", "99999999999999999999"], "out of range: 1 .. 16777216"),
    (["info", "{raw}", "--sample-type", "cu4"], "invalid choice"),
    (["spectrum", "{broken}", "--span", "1e3", "--rbw", "10"], "no such file: orphan.sigmf-meta"),
    (["info", "{tones}.txt"], "no such file"),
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
    argv = [a.format(broken=broken, tones=tone_capture, raw=raw, tmp=tmp_path) for a in argv]
    proc = subprocess.run([sys.executable, "-m", "vexmor", *argv], capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert len(proc.stderr.strip().splitlines()) == 1 and message in proc.stderr
    assert "Traceback" not in proc.stderr

@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The demo's output folder."""
    folder = tmp_path_factory.mktemp("demo")
    assert main(["demo", "--out", str(folder)]) == 0
    return folder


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


def test_spectrum_uses_every_frame_with_si_numbers_and_json(tone_capture, capsys):
    rc, out, _ = cli(["spectrum", tone_capture, "--span", "30k", "--rbw", "100", "--center",
                      "100.001M", "--max-hold", "--json"], capsys)
    assert rc == 0
    doc = json.loads(out)
    # every complete frame: no decimation at this span, a 1024-sample Kaiser segment
    # (at least two bins of the 100 Hz RBW)
    assert doc["frames"] == 32768 // 1024
    assert doc["center_hz"] == 100.001e6 and doc["span_hz"] == 30e3
    found = [(p["hz"], p["dbfs"]) for p in doc["peaks"]]
    assert len(found) == 2
    assert abs(found[0][0] - 100.003e6) < 100 and abs(found[0][1] + 6) < 0.5
    assert abs(found[1][0] - 99.991e6) < 100 and abs(found[1][1] + 26) < 0.5
    assert doc["max_hold"]["max_dbfs"] == pytest.approx(-6, abs=0.5)


def test_checks_that_can_fail_run_before_the_capture_is_read(tone_capture, tmp_path, capsys,
                                                              monkeypatch):
    import vexmor.measure

    def must_not_run(*args, **kwargs):
        raise AssertionError("the capture was read before the output was checked")

    monkeypatch.setattr(vexmor.measure, "capture_spectrum", must_not_run)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # as if it were not installed
    rc, _, err = cli(["spectrum", tone_capture, "--span", "30k", "--rbw", "100", "--png",
                      tmp_path / "s.png"], capsys)
    assert rc == 2 and "needs matplotlib" in err and len(err.splitlines()) == 1


def test_ctrl_c_in_any_command_is_one_line_and_status_130(tone_capture, tmp_path, capsys,
                                                        monkeypatch):
    import vexmor.cli.commands
    import vexmor.measure

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    def interrupted_while_reading(capture, size, on_samples=None):
        yield capture.read(size // 4)
        raise KeyboardInterrupt

    _, quiet = write_sigmf(tmp_path / "quiet", np.zeros(1 << 15, np.complex64), FS, 0.0)
    monkeypatch.setattr(vexmor.cli.commands, "cmd_info", interrupted)
    monkeypatch.setattr(vexmor.measure, "_blocks", interrupted_while_reading)
    for argv in (["info", tone_capture], ["spectrum", tone_capture, "--span", "30k", "--rbw", "1k"],
                 ["acquire", quiet, "--symbol-rate", "1k"]):
        rc, out, err = cli(argv, capsys)
        assert (rc, out, err) == (130, "", "vexmor: interrupted\n")


def test_every_subcommand_help_has_a_description_line(capsys):
    from vexmor.__main__ import COMMANDS

    for name, _, description in COMMANDS:
        with pytest.raises(SystemExit):
            main([name, "--help"])
        help_text = capsys.readouterr().out
        assert description[1:] + "." in help_text.replace("\n", " ")


@pytest.mark.parametrize("resolution", [[], ["--resolution", "2k"], ["--resolution", "500"]])
def test_acquire_refines_the_demo_carrier_to_a_percent_of_the_symbol_rate(demo, resolution,
                                                                         capsys):
    from vexmor.cli.demo import OFFSET_HZ

    rc, out, _ = cli(["acquire", demo / "demo", "--symbol-rate", "125k", "--refine", "--json",
                      *resolution], capsys)
    assert rc == 0
    doc = json.loads(out)
    step = float(resolution[1].replace("k", "e3")) if resolution else 12.5e3
    assert doc["bin_hz"] == 1e6 / 2 ** np.ceil(np.log2(round(1e6 / step) * 4))
    assert abs(doc["refined_hz"] - OFFSET_HZ) < 0.01 * 125e3
    rc, text, _ = cli(["acquire", demo / "demo", "--symbol-rate", "125k", "--refine",
                       *resolution], capsys)
    assert "kHz (resolution: one " in text and "refined carrier +23." in text
    rc, text, _ = cli(["acquire", demo / "demo", "--symbol-rate", "125k", *resolution], capsys)
    assert "note: it fired after " in text  # a one- or two-block detection says it is rough


def test_refined_carrier_does_not_get_worse_with_a_finer_resolution(demo, capsys):
    from vexmor.cli.demo import OFFSET_HZ

    errors = []
    for resolution in ("12.5k", "2k", "500"):
        rc, out, _ = cli(["acquire", demo / "demo", "--symbol-rate", "125k", "--refine",
                          "--json", "--resolution", resolution], capsys)
        errors.append(abs(json.loads(out)["refined_hz"] - OFFSET_HZ))
    assert errors[1] <= errors[0] + 1.0 and errors[2] <= errors[1] + 1.0


def test_info_on_unrepresentable_start_times_prints_no_traceback(tmp_path, capsys):
    from capture_writers import write_blue

    for i, timecode in enumerate([float("nan"), 1e300, -1e12]):
        path = tmp_path / f"t{i}.blue"
        write_blue(path, np.zeros(8, "<i2").tobytes(), xdelta=1e-3, timecode=timecode)
        rc, out, err = cli(["info", path], capsys)
        assert rc == 0 and err == "" and "length     4 samples" in out
        start = next(line for line in out.splitlines() if line.startswith("start"))
        assert "not a calendar date" in start or "not declared" in start
    meta = {"global": {"core:datatype": "cf32_le", "core:sample_rate": 1000},
            "captures": [{"core:datetime": "0000-01-01T00:00:00Z"}]}
    (tmp_path / "y0.sigmf-meta").write_text(json.dumps(meta))
    (tmp_path / "y0.sigmf-data").write_bytes(b"\0" * 16)
    rc, out, err = cli(["info", tmp_path / "y0"], capsys)
    assert rc == 0 and "not a calendar date (-62167219200.0 s from 1970" in out
    rc, out, err = cli(["info", tmp_path / "y0", "--json"], capsys)
    doc = json.loads(out)
    assert doc["start"] is None and doc["num_samples"] == 2


def test_info_shows_the_recording_notes_and_json(tmp_path, capsys):
    meta = {"global": {"core:datatype": "cu8", "core:sample_rate": 2.4e6,
                       "core:description": "rtl-sdr at the bench", "core:author": "ana"},
            "captures": [{"core:frequency": 433.92e6}],
            "annotations": [{"core:sample_start": 10, "core:sample_count": 240,
                             "core:freq_lower_edge": 433.9e6, "core:freq_upper_edge": 433.94e6,
                             "core:label": "key fob"}]}
    (tmp_path / "fob.sigmf-meta").write_text(json.dumps(meta))
    (tmp_path / "fob.sigmf-data").write_bytes(bytes(range(256)) * 4)
    rc, out, _ = cli(["info", tmp_path / "fob.sigmf-meta"], capsys)
    assert rc == 0
    assert "samples    cu8 (complex)" in out and "centre     433.920 MHz" in out
    assert "about      rtl-sdr at the bench" in out and "author     ana" in out
    assert "annotation sample 10 +240 (0.0001 s)  433.900 MHz .. 433.940 MHz  key fob" in out
    rc, out, _ = cli(["info", tmp_path / "fob", "--json"], capsys)
    doc = json.loads(out)
    assert doc["num_samples"] == 512 and doc["annotations"][0]["core:label"] == "key fob"


def test_rtl_sdr_cu8_capture_gives_its_tone(tmp_path, capsys):
    n = np.arange(1 << 15)
    z = 0.8 * np.exp(2j * np.pi * 250e3 / 2.4e6 * n)
    iq = np.empty(2 * n.size)
    iq[0::2], iq[1::2] = z.real, z.imag
    (tmp_path / "rtl.cu8").write_bytes(np.round(iq * 127.5 + 127.5).astype(np.uint8).tobytes())
    rc, out, _ = cli(["spectrum", tmp_path / "rtl.cu8", "--sample-type", "cu8", "--fs", "2.4M",
                      "--span", "1M", "--rbw", "5k", "--json"], capsys)
    assert rc == 0
    top = json.loads(out)["peaks"][0]
    assert abs(top["hz"] - 250e3) < 5e3 and top["dbfs"] == pytest.approx(20 * np.log10(0.8),
                                                                          abs=0.5)


def test_csv_with_a_header_line_is_read(tmp_path, capsys):
    (tmp_path / "iq.csv").write_text("I,Q\n0.5,0.5\n-0.5,0.5\n0.5,-0.5\n")
    rc, out, _ = cli(["info", tmp_path / "iq.csv"], capsys)
    assert rc == 0 and "length     3 samples" in out


def test_waterfall_png_with_a_colour_range(tone_capture, tmp_path, capsys):
    wf = tmp_path / "w.png"
    rc, out, _ = cli(["spectrum", tone_capture, "--span", "30k", "--rbw", "200", "--png", wf,
                      "--waterfall", "--range=-90:-5"], capsys)
    assert rc == 0 and wf.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_peak_labels_never_overlap_each_other_or_the_title():
    plt = pytest.importorskip("matplotlib.pyplot")
    from vexmor.cli.plot import _label_peaks

    freqs = np.linspace(-1, 1, 2001)
    level = np.full(freqs.size, -80.0)
    peaks = [(-0.01, -10.0), (0.0, -11.0), (0.01, -12.0), (0.02, -10.5), (0.99, -10.0)]
    fig, ax = plt.subplots(figsize=(9, 4.5), dpi=100)
    ax.plot(freqs, level)
    ax.set_ylim(-85, 25)
    ax.set_title("title")
    fig.tight_layout()
    _label_peaks(fig, ax, [(f, db, f"{f:.3f} MHz\n{db:.1f} dBFS") for f, db in peaks])
    renderer = fig.canvas.get_renderer()
    boxes = [t.get_window_extent(renderer) for t in ax.texts]
    frame = ax.get_window_extent(renderer)
    assert len(boxes) == len(peaks)
    for i, a in enumerate(boxes):
        assert frame.x0 <= a.x0 and a.x1 <= frame.x1 and a.y1 <= frame.y1
        assert not any(a.overlaps(b) for b in boxes[i + 1:])
    plt.close(fig)


def test_waterfall_colours_span_the_floor_to_the_peak_not_the_deepest_null():
    from vexmor.cli.plot import colour_range

    rows = np.random.default_rng(1).normal(-80, 1, (50, 300))
    rows[:, ::37] = -200.0  # nulls
    rows[:, 100] = -40.0    # a tone
    low, high = colour_range(rows)
    assert -85 < low < -80 and high == -40.0


def test_spectrum_and_acquire_report_progress(tone_capture, capsys, monkeypatch):
    import vexmor.cli.commands

    bars = []

    class Bar:
        def __init__(self, total, desc):
            self.total, self.desc, self.done, self.closed = total, desc, 0, False
            bars.append(self)

        def update(self, n):
            self.done += n

        def close(self):
            self.closed = True

    monkeypatch.setattr(vexmor.cli.commands, "progress", Bar)
    assert cli(["spectrum", tone_capture, "--span", "30k", "--rbw", "100"], capsys)[0] == 0
    cli(["acquire", tone_capture, "--symbol-rate", "1k"], capsys)
    assert [b.desc for b in bars] == ["spectrum", "acquire"] and all(b.closed for b in bars)
    assert bars[0].done == bars[0].total == 32768 and bars[1].done > 0


@pytest.mark.parametrize("text,ms", [("0", 0), ("0.0004", 1), ("2.5", 2500),
                                     ("4294967.295", 2**32 - 1)])
def test_follow_waits_convert_to_the_readers_milliseconds(text, ms):
    from vexmor.cli.common import wait_ms

    assert wait_ms(text) == ms  # a positive wait never becomes 0, which waits forever
