"""Surveys of capture archives: rows against signal truth, the same table wherever
it runs, split captures, killed workers, reruns, SigMF annotations, the command."""
import datetime
import functools
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from capture_writers import J1950, ci16_bytes, write_blue, write_meta
from vexmor.survey import SurveyError, read_table, survey
from vexmor.survey._analysis import analyse_range, probe

FS = 1e6
FC = 100e6
N = 32768  # 32 analyzer frames of 1024 samples at the default RBW
NOISE = 1e-4  # complex noise power (-40 dBFS)
T0 = 1704164645  # 2024-01-02T03:04:05Z
START = datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
LARGE = 1 << 18
PULSES = ((4096, 10240), (20480, 24576))  # a tone on for 6 ms, then again for 4 ms
SPLIT = {"chunk_samples": 16384}  # splits the large capture into 16 ranges


def _noise(rng, n, power=NOISE):
    return np.sqrt(power / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))


def _tone(freq, n, amplitude=0.1, start=0):
    t = np.arange(n)
    return amplitude * np.exp(2j * np.pi * freq / FS * t) * (t >= start)


def _band(rng, n, lo, hi, power):
    """Noise with flat power ``power`` spread over lo..hi Hz."""
    spectrum = np.fft.fft(_noise(rng, n, 1.0))
    f = np.fft.fftfreq(n, 1 / FS)
    spectrum[(f < lo) | (f > hi)] = 0
    x = np.fft.ifft(spectrum)
    return x * np.sqrt(power / np.mean(np.abs(x) ** 2))


def _sigmf(path, x, datatype="cf32_le", extra=b"", **meta):
    data = np.asarray(x, np.complex64)
    if datatype.startswith("ci16"):
        path.with_suffix(".sigmf-data").write_bytes(ci16_bytes(data) + extra)
    else:
        path.with_suffix(".sigmf-data").write_bytes(data.tobytes() + extra)
    write_meta(path.with_suffix(".sigmf-meta"), datatype, **meta)


def _sidecar(path, datatype, rate):
    write_meta(f"{path}.sigmf-meta", datatype, rate=rate)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Small captures of every format, with known signals, and broken ones."""
    root = tmp_path_factory.mktemp("survey") / "archive"
    (root / "nested").mkdir(parents=True)
    rng = np.random.default_rng(7)
    stamp = "2024-01-02T03:04:05Z"
    _sigmf(root / "tone", _noise(rng, N) + _tone(125e3, N), rate=FS, frequency=FC,
           datetime=stamp)
    _sigmf(root / "nested" / "band", _noise(rng, N) + _band(rng, N, -150e3, -50e3, 0.1),
           "ci16_le", rate=FS, frequency=FC)
    burst = _noise(rng, N) + _tone(-200e3, N, start=N // 2)
    write_blue(root / "burst.blue", ci16_bytes(burst), xdelta=1 / FS, timecode=T0 + J1950,
               keywords=b"FREQ=433.92e6")
    on = np.zeros(N, bool)
    on[PULSES[0][0]:PULSES[0][1]] = on[PULSES[1][0]:PULSES[1][1]] = True
    _sigmf(root / "pulses", _noise(rng, N) + on * _tone(300e3, N), rate=FS, frequency=FC)
    _noise(rng, 8192).astype(np.complex64).tofile(root / "quiet.bin")
    _sidecar(root / "quiet.bin", "cf32_le", 250e3)
    with open(root / "rows.csv", "w") as f:
        for z in _noise(rng, 2048):
            f.write(f"{z.real:.6f},{z.imag:.6f}\n")
    _sidecar(root / "rows.csv", "cf32_le", 48e3)
    _sigmf(root / "large", _noise(rng, LARGE) + _tone(-60e3, LARGE, 0.05), rate=FS,
           frequency=FC)
    broken = root / "broken"
    broken.mkdir()
    (broken / "corrupt.sigmf-meta").write_text("{not json")
    (broken / "corrupt.sigmf-data").write_bytes(bytes(800))
    _sigmf(broken / "cut", _noise(rng, 4096), extra=b"\1" * 7, rate=FS)
    write_blue(broken / "short.blue", ci16_bytes(_noise(rng, 4096)), xdelta=1 / FS,
               data_size=4 * 8192)
    (broken / "garbage.bin").write_bytes(rng.integers(0, 256, 64 * 1024, np.uint8).tobytes())
    _sidecar(broken / "garbage.bin", "cf32_le", FS)
    _noise(rng, 4096).astype(np.complex64).tofile(broken / "norate.bin")
    _sigmf(broken / "tiny", _noise(rng, 100), rate=FS)
    return root


@pytest.fixture(scope="module")
def reference(archive):
    """One worker, nothing split: the sequential survey every other run must equal."""
    return survey([archive], workers=1, chunk_samples=LARGE)


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as c:
        yield c


def _row(rows, name):
    (row,) = [r for r in rows if os.path.basename(r["path"]) == name]
    return row


# -- what a row says about its capture -------------------------------------------


def test_rows_describe_each_format(reference):
    expected = {  # name: format, sample type, rate, centre, start, samples
        "tone.sigmf-data": ("sigmf", "cf32", FS, FC, START, N),
        "band.sigmf-data": ("sigmf", "ci16", FS, FC, None, N),
        "burst.blue": ("blue", "ci16", FS, 433.92e6, START, N),
        "quiet.bin": ("raw", "cf32", 250e3, None, None, 8192),
        "rows.csv": ("csv", "cf32", 48e3, None, None, 2048),
    }
    for name, (fmt, stype, rate, centre, start, samples) in expected.items():
        r = _row(reference, name)
        assert r["error"] is None, name
        got = (r["format"], r["sample_type"], r["rate_hz"], r["centre_hz"], r["start_time"],
               r["samples"])
        assert got == (fmt, stype, pytest.approx(rate), centre, start, samples), name
        assert r["duration_s"] == pytest.approx(samples / rate)
        assert r["size"] == os.stat(r["path"]).st_size


def test_floor_and_tone_match_the_signal_that_was_written(reference):
    r = _row(reference, "tone.sigmf-data")
    # white noise of power P reads P * RBW / fs in one bin; its density is P / fs
    assert r["floor_dbfs"] == pytest.approx(10 * np.log10(NOISE * r["rbw_hz"] / FS), abs=0.5)
    assert r["floor_dbfs_hz"] == pytest.approx(10 * np.log10(NOISE / FS), abs=0.5)
    (tone,) = r["signals"]
    assert tone["centre_hz"] == pytest.approx(FC + 125e3, abs=FS / 2048)
    assert tone["peak_dbfs"] == pytest.approx(-20.0, abs=0.5)  # amplitude 0.1
    assert tone["snr_db"] == pytest.approx(tone["peak_dbfs"] - r["floor_dbfs"])
    assert tone["bandwidth_hz"] < 5 * FS / 1024  # a few bins of the analyzer's window
    assert (tone["sample_start"], tone["sample_count"]) == (0, N)
    quiet = _row(reference, "quiet.bin")
    assert (quiet["signals"], quiet["occupancy"]) == ([], 0.0)


def test_band_of_noise_gives_its_width_and_occupancy(reference):
    r = _row(reference, "band.sigmf-data")
    (band,) = r["signals"]
    assert band["centre_hz"] == pytest.approx(FC - 100e3, abs=2e3)
    assert band["bandwidth_hz"] == pytest.approx(100e3, abs=4e3)
    # the display covers 0.78125 fs around the centre: 100 kHz of it is occupied
    assert r["occupancy"] == pytest.approx(100e3 / (0.78125 * FS), abs=0.01)
    # densities 0.1 / 100 kHz over 1e-4 / 1 MHz; the peak is the top of ~200 averaged bins
    assert band["snr_db"] == pytest.approx(10 * np.log10((0.1 / 100e3) / (NOISE / FS)), abs=2.0)


def test_a_burst_is_placed_in_time(reference):
    (burst,) = _row(reference, "burst.blue")["signals"]
    assert burst["centre_hz"] == pytest.approx(433.92e6 - 200e3, abs=FS / 2048)
    assert N // 2 - 1024 <= burst["sample_start"] <= N // 2  # one row is one frame here
    assert burst["sample_start"] + burst["sample_count"] == N


def test_signal_measurements_against_what_was_written(reference):
    tone = _row(reference, "tone.sigmf-data")["signals"][0]
    (band,) = _row(reference, "band.sigmf-data")["signals"]
    (burst,) = _row(reference, "burst.blue")["signals"]
    # a tone of amplitude 0.1 is -20 dBFS of power; the band's 0.1 is -10 dBFS and its
    # 99 % bandwidth is 99 % of its flat 100 kHz
    assert tone["channel_power_dbfs"] == pytest.approx(-20.0, abs=0.2)
    assert band["channel_power_dbfs"] == pytest.approx(-10.0, abs=0.2)
    assert band["occupied_bw_hz"] == pytest.approx(99e3, abs=2e3)
    assert tone["occupied_bw_hz"] < 4 * FS / 1024  # the window's main lobe
    assert (tone["duty_cycle"], band["duty_cycle"]) == (1.0, 1.0)
    # on for the second half only: its mean is 3 dB under the level it had while on
    assert burst["max_hold_dbfs"] == pytest.approx(-20.0, abs=0.5)
    assert burst["peak_dbfs"] == pytest.approx(-23.0, abs=0.5)
    assert burst["duty_cycle"] == pytest.approx(0.5, abs=1 / 32)
    (on,) = burst["bursts"]
    assert on["power_dbfs"] == pytest.approx(-20.0, abs=0.3)
    assert (on["sample_start"], on["sample_count"]) == (burst["sample_start"],
                                                        burst["sample_count"])


def test_each_burst_is_found_in_time(reference):
    (pulse,) = _row(reference, "pulses.sigmf-data")["signals"]
    frame = 1024  # one waterfall row is one frame here
    assert len(pulse["bursts"]) == len(PULSES)
    for got, (start, stop) in zip(pulse["bursts"], PULSES):
        assert abs(got["sample_start"] - start) <= frame
        assert abs(got["sample_start"] + got["sample_count"] - stop) <= frame
        assert got["power_dbfs"] == pytest.approx(-20.0, abs=0.5)
    on = sum(stop - start for start, stop in PULSES) / N
    assert pulse["duty_cycle"] == pytest.approx(on, abs=2 * frame / N)
    assert pulse["max_hold_dbfs"] == pytest.approx(-20.0, abs=0.5)


@pytest.mark.parametrize("name,error", [
    ("corrupt.sigmf-data", "not valid JSON (Expecting property name enclosed in double quotes: "
                           "line 1 column 2"),
    ("cut.sigmf-data", "truncated: 7 bytes"),
    ("short.blue", "truncated: the samples end at 4096"),
    ("garbage.bin", "non-finite samples"),
    ("norate.bin", "declares no sample rate"),
    ("tiny.sigmf-data", "too short"),
])
def test_unreadable_captures_are_rows_with_their_error(reference, name, error):
    r = _row(reference, name)
    assert error in r["error"]
    assert (r["floor_dbfs"], r["signals"]) == (None, None)
    assert r["size"] == os.stat(r["path"]).st_size


def test_missing_capture_and_bad_requests(tmp_path):
    (row,) = survey([tmp_path / "gone.sigmf-data"], workers=1)
    assert (row["error"], row["size"]) == ("no such file", None)
    with pytest.raises(SurveyError, match="parquet or .csv"):
        survey([tmp_path], tmp_path / "table.txt")
    with pytest.raises(SurveyError, match="rbw must be positive"):
        survey([tmp_path], rbw=0.0)


# -- the same table wherever it runs ---------------------------------------------


def _record_ranges(folder, path, *args):
    open(os.path.join(folder, f"{os.path.basename(path)}.{args[-2]}"), "w").close()
    return analyse_range(path, *args)


def _where(request, where):
    if where == "dask":
        return {"scheduler": request.getfixturevalue("cluster").scheduler_address}
    return {"workers": 2}


@pytest.mark.parametrize("where", ["local", "dask"])
def test_split_survey_equals_the_sequential_one(archive, reference, request, tmp_path, where):
    options = _where(request, where)
    ranges = tmp_path / "ranges"
    ranges.mkdir()
    work = (probe, functools.partial(_record_ranges, str(ranges)))
    rows = survey([archive], **SPLIT, **options, _work=work)
    assert rows == reference  # every figure to the bit, the large capture split in 16
    large = [name for name in os.listdir(ranges) if name.startswith("large.")]
    assert sorted(large) == sorted(f"large.sigmf-data.{4 * i}" for i in range(16))


def test_one_worker_and_many_agree_on_files_too(archive, reference, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    parquet = survey([archive], tmp_path / "one.parquet", workers=1, chunk_samples=LARGE)
    csv = survey([archive], tmp_path / "two.csv", workers=2, **SPLIT)
    assert parquet == csv == reference
    assert read_table(tmp_path / "one.parquet") == read_table(tmp_path / "two.csv") == reference
    schema = pq.read_schema(tmp_path / "one.parquet")
    signals = schema.field("signals").type.value_type
    assert [f.name for f in signals] == [
        "centre_hz", "bandwidth_hz", "peak_dbfs", "snr_db", "sample_start", "sample_count",
        "occupied_bw_hz", "channel_power_dbfs", "max_hold_dbfs", "duty_cycle", "bursts"]
    assert str(schema.field("start_time").type) == "timestamp[us, tz=UTC]"
    units = {  # what a reader of the file alone learns about each number
        schema.field("rate_hz"): b"Hz", schema.field("floor_dbfs_hz"): b"dBFS/Hz",
        schema.field("duration_s"): b"s", signals.field("channel_power_dbfs"): b"dBFS",
        signals.field("occupied_bw_hz"): b"Hz", signals.field("duty_cycle"): b"fraction",
        signals.field("bursts").type.value_type.field("power_dbfs"): b"dBFS"}
    for field, unit in units.items():
        assert field.metadata == {b"unit": unit}, field.name


# -- nothing lost, nothing done twice --------------------------------------------


def _kill_once(folder, names, path, settings):
    marker = os.path.join(folder, os.path.basename(path) + ".killed")
    if os.path.basename(path) in names and not os.path.exists(marker):
        open(marker, "w").close()
        os.kill(os.getpid(), signal.SIGKILL)
    return probe(path, settings)


def _kill_always(path, settings):
    if os.path.basename(path) == "tone.sigmf-data":
        os.kill(os.getpid(), signal.SIGKILL)
    return probe(path, settings)


@pytest.mark.parametrize("where,victims", [
    ("local", ("large.sigmf-data", "tone.sigmf-data")),
    ("dask", ("large.sigmf-data",)),  # one: a Dask worker takes seconds to come back
])
def test_killed_worker_loses_nothing(archive, reference, request, tmp_path, where, victims):
    options = _where(request, where)
    work = (functools.partial(_kill_once, str(tmp_path), victims), analyse_range)
    rows = survey([archive], tmp_path / "t.csv", **SPLIT, **options, _work=work)
    assert rows == reference
    assert sorted(os.listdir(tmp_path)) == sorted([f"{v}.killed" for v in victims] + ["t.csv"])


def test_capture_that_kills_every_worker_is_reported_once(archive, reference):
    rows = survey([archive], workers=2, _work=(_kill_always, analyse_range))
    assert [r["path"] for r in rows] == [r["path"] for r in reference]
    assert _row(rows, "tone.sigmf-data")["error"] == "its worker process died twice"
    assert [r for r in rows if r["error"] is None] == \
        [r for r in reference if r["error"] is None and "tone" not in r["path"]]


def test_rerun_after_an_interruption_finishes_the_rest_only(archive, reference, tmp_path):
    out = tmp_path / "survey.csv"
    done = []

    def interrupt_after_three(row):
        done.append(row["path"])
        if len(done) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        survey([archive], out, workers=1, on_row=interrupt_after_three)
    assert not out.exists()  # the table is written at the end; the journal holds the rows
    journal = tmp_path / "survey.csv.journal"
    assert len(list(journal.glob("*.json"))) == 3
    (journal / "half-written.json.tmp-1-ab").write_text('{"path": ')  # a write cut short

    again = []
    assert survey([archive], out, workers=1, on_row=again.append) == reference
    assert sorted(again + [r for r in reference if r["path"] in done], key=lambda r: r["path"]) \
        == reference  # each capture surveyed exactly once over the two runs
    assert read_table(out) == reference and not journal.exists()

    quiet = _row(reference, "quiet.bin")["path"]
    st = os.stat(quiet)
    os.utime(quiet, ns=(st.st_atime_ns, st.st_mtime_ns - 10**9))  # changed since
    try:
        again.clear()
        survey([archive], out, workers=1, on_row=again.append)
        assert [os.path.basename(r["path"]) for r in again] == ["quiet.bin"]
    finally:
        os.utime(quiet, ns=(st.st_atime_ns, st.st_mtime_ns))


def test_unguarded_script_gets_an_error_not_a_hang(archive, tmp_path):
    import subprocess
    import sys

    script = tmp_path / "unguarded.py"  # workers import it again, and die starting
    script.write_text(f"from vexmor.survey import survey\nsurvey([{str(archive / 'quiet.bin')!r}])\n")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode != 0
    assert "if __name__ == '__main__'" in proc.stderr.splitlines()[-1]


# -- which files, and what else gets written --------------------------------------


def test_inputs_globs_and_what_is_not_a_capture(archive, tmp_path):
    shutil.copytree(archive, tmp_path / "a", ignore=shutil.ignore_patterns("large*", "broken"))
    (tmp_path / "a" / "table.csv.journal").mkdir()
    (tmp_path / "a" / "table.csv.journal" / "x.json").write_text("{}")
    a = tmp_path / "a"
    shutil.copytree(archive / "nested", tmp_path / "elsewhere")
    os.symlink(tmp_path / "elsewhere", a / "linked")  # '**' and folders do not enter it
    rows = survey([a / "*.sigmf-meta", a / "**" / "*.blue", a / "**" / "*.sigmf-data",
                   a / "quiet.bin.sigmf-meta", a],
                  a / "table.csv", workers=1, thumbnails=a / "thumbs")
    names = [os.path.relpath(r["path"], a) for r in rows]
    assert names == ["burst.blue", os.path.join("nested", "band.sigmf-data"),
                     "pulses.sigmf-data", "quiet.bin", "rows.csv",
                     "tone.sigmf-data"]  # sidecars, output, journal not surveyed
    rerun = survey([a], a / "table.csv", workers=1, thumbnails=a / "thumbs")
    assert [r["path"] for r in rerun] == [r["path"] for r in rows]


def test_thumbnails_are_small_waterfalls(archive, tmp_path):
    import matplotlib.image

    rows = survey([archive / "burst.blue", archive / "tone.sigmf-meta"], workers=1,
                  thumbnails=tmp_path / "th")
    for r in rows:
        image = matplotlib.image.imread(r["thumbnail"])
        assert image.shape[1] <= 256 and image.shape[0] >= 64
    burst = matplotlib.image.imread(_row(rows, "burst.blue")["thumbnail"])[..., :3]
    column = np.argmax(burst.sum(axis=(0, 2)))  # where the burst is, the early rows are dark
    assert burst[: len(burst) // 4, column].mean() < burst[-len(burst) // 4:, column].mean()


def test_sigmf_annotations_are_added_and_read_back(archive, tmp_path):
    sigmf = pytest.importorskip("sigmf")
    from sigmf import SigMFFile

    data = tmp_path / "rec.sigmf-data"
    shutil.copy(archive / "pulses.sigmf-data", data)
    meta = SigMFFile(data_file=str(data), global_info={
        "core:datatype": "cf32_le", "core:sample_rate": FS, "core:author": "field team",
        "core:version": sigmf.__specification__})
    meta.add_capture(0, metadata={"core:frequency": FC})
    meta.add_annotation(100, 50, metadata={"core:label": "by hand", "core:comment": "keep"})
    meta.tofile(tmp_path / "rec.sigmf-meta")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    shutil.copy(tmp_path / "rec.sigmf-meta", outside / "link.sigmf-meta")
    before = (outside / "link.sigmf-meta").read_bytes()
    os.symlink(outside / "link.sigmf-meta", tmp_path / "link.sigmf-meta")
    shutil.copy(data, tmp_path / "link.sigmf-data")

    for _ in range(2):  # a second run replaces its own annotations instead of adding more
        rows = survey([tmp_path / "*.sigmf-data"], workers=1, annotate=True)
    back = sigmf.sigmffile.fromfile(str(tmp_path / "rec.sigmf-meta"))
    assert back.get_global_field("core:author") == "field team"
    (kept,) = [a for a in back.get_annotations() if a.get("core:generator") != "vexmor"]
    added = [a for a in back.get_annotations() if a.get("core:generator") == "vexmor"]
    assert kept["core:label"] == "by hand" and kept["core:comment"] == "keep"
    (tone,) = _row(rows, "rec.sigmf-data")["signals"]
    assert len(added) == len(PULSES)  # one per burst, in time order
    for a, burst, ms in zip(added, tone["bursts"], (6, 4)):
        assert (a["core:sample_start"], a["core:sample_count"]) == (burst["sample_start"],
                                                                    burst["sample_count"])
        assert a["core:freq_lower_edge"] == pytest.approx(tone["centre_hz"] - tone["bandwidth_hz"] / 2)
        assert a["core:freq_upper_edge"] == pytest.approx(tone["centre_hz"] + tone["bandwidth_hz"] / 2)
        assert a["core:freq_lower_edge"] < FC + 300e3 < a["core:freq_upper_edge"]
        duration = re.fullmatch(r"burst (\d+(?:\.\d+)?) ms, \u221220 dBFS, \d+(?:\.\d+)? (?:k)?Hz",
                                a["core:label"])
        assert duration and abs(float(duration[1]) - ms) <= 1.1, a["core:label"]
    assert "unannotated" in _row(rows, "link.sigmf-data")["error"]
    assert (outside / "link.sigmf-meta").read_bytes() == before
    assert os.path.islink(tmp_path / "link.sigmf-meta")


def test_carrier_acquisition_per_capture(tmp_path):
    rng = np.random.default_rng(1)
    symbols = np.repeat(rng.choice([-1.0, 1.0], 4000), 8)  # BPSK at 1000 symbols/s
    x = symbols * np.exp(2j * np.pi * 123 * np.arange(symbols.size) / 8000)
    _sigmf(tmp_path / "bpsk", x, rate=8000.0)
    (row,) = survey([tmp_path], workers=1, symbol_rate=1000.0)
    assert row["carrier_hz"] == pytest.approx(123, abs=1)
    (row,) = survey([tmp_path], workers=1)
    assert row["carrier_hz"] is None


# -- the command line ------------------------------------------------------------


def test_command_line_survey(archive, tmp_path, capsys):
    from vexmor.__main__ import main

    out = tmp_path / "s.csv"
    assert main(["survey", str(archive / "nested"), str(archive / "tone.sigmf-data"),
                 "--out", str(out), "--workers", "1", "--threshold", "6"]) == 0
    text = capsys.readouterr().out
    assert "band.sigmf-data" in text and "2 captures (2 surveyed now" in text
    assert len(read_table(out)) == 2
    assert main(["survey", str(archive), "--out", str(tmp_path / "s.txt")]) == 2
    assert "parquet or .csv" in capsys.readouterr().err


def test_command_line_on_its_own_local_dask_cluster(archive, reference, tmp_path, capsys):
    pytest.importorskip("distributed")
    from vexmor.__main__ import main

    out = tmp_path / "d.csv"
    assert main(["survey", str(archive / "nested"), "--out", str(out), "--dask",
                 "--workers", "1"]) == 0
    assert read_table(out) == [_row(reference, "band.sigmf-data")]


def test_progress_shows_files_bytes_and_rate(archive):
    pytest.importorskip("tqdm")
    stream = io.StringIO()
    survey([archive / "nested", archive / "quiet.bin"], workers=1, progress=stream)
    text = stream.getvalue()
    total = (N * 4 + 8192 * 8) // 1024  # ci16 and cf32 samples, in KiB
    assert "2/2 files" in text and f"{total}k/{total}k" in text and "B/s" in text


# -- a survey never ends in a traceback -------------------------------------------


@pytest.mark.parametrize("table", ["t.csv", "t.parquet"])
def test_file_names_that_are_not_utf8(archive, tmp_path, table):
    if table.endswith("parquet"):
        pytest.importorskip("pyarrow")
    name = os.fsdecode(b"caf\xe9 \xff.sigmf-data")  # Latin-1 bytes, as the OS gives them
    shutil.copy(archive / "tone.sigmf-data", tmp_path / name)
    shutil.copy(archive / "tone.sigmf-meta", tmp_path / os.fsdecode(b"caf\xe9 \xff.sigmf-meta"))
    out = tmp_path / "out" / table
    out.parent.mkdir()
    thumbs = tmp_path / "thumbs"
    (row,) = survey([tmp_path / "*.sigmf-data"], out, workers=1, thumbnails=thumbs)
    assert row["error"] is None and len(row["signals"]) == 1
    assert os.path.basename(row["path"]) == "caf\\xe9 \\xff.sigmf-data"  # printable, exact
    (png,) = os.listdir(os.fsencode(thumbs))
    assert png.startswith(b"caf\xe9 \xff.sigmf-data") and "caf\\xe9 \\xff" in row["thumbnail"]
    assert read_table(out) == [row]
    again = []
    survey([tmp_path / "*.sigmf-data"], out, workers=1, thumbnails=thumbs, on_row=again.append)
    assert again == []  # recognised as done


@pytest.mark.parametrize("annotations", [
    {"a": 1}, [1, "x"], [{"core:sample_start": "5"}], [{"core:sample_start": -1}], "text",
])
def test_malformed_annotations_leave_a_row_not_a_traceback(archive, tmp_path, annotations):
    shutil.copy(archive / "tone.sigmf-data", tmp_path / "rec.sigmf-data")
    doc = json.loads((archive / "tone.sigmf-meta").read_text())
    doc["annotations"] = annotations
    (tmp_path / "rec.sigmf-meta").write_text(json.dumps(doc))
    out = tmp_path / "t.csv"
    for _ in range(2):  # the rerun finds the row and does not fail either
        (row,) = survey([tmp_path / "rec.sigmf-data"], out, workers=1, annotate=True)
        assert row["error"].startswith("annotations not written: ")
        assert len(row["signals"]) == 1
    assert json.loads((tmp_path / "rec.sigmf-meta").read_text()) == doc  # left as it was


def test_second_survey_of_the_same_output_is_refused(archive, tmp_path):
    out = tmp_path / "t.csv"
    refused = []

    def start_another(row):
        with pytest.raises(SurveyError, match="another survey is writing") as e:
            survey([archive / "quiet.bin"], out, workers=1)
        refused.append(str(e.value))

    rows = survey([archive / "nested"], out, workers=1, on_row=start_another)
    assert len(refused) == 1 and "\n" not in refused[0]
    assert read_table(out) == rows
    assert sorted(os.listdir(tmp_path)) == ["t.csv"]  # no lock or journal left behind
    assert survey([archive / "nested"], out, workers=1) == rows  # free again


SLOW_PROBE = '''
import os, sys, time
from vexmor.survey._analysis import probe

def slow_probe(path, settings):
    open(os.path.join(os.environ["SURVEY_MARKS"], str(os.getpid())), "w").close()
    time.sleep(120)
    return probe(path, settings)
'''

SURVEY_SCRIPT = '''
import sys
import slow
from vexmor.survey import survey
from vexmor.survey._analysis import analyse_range

if __name__ == "__main__":
    survey(sys.argv[1:], workers=2, _work=(slow.slow_probe, analyse_range))
'''


def test_workers_end_when_the_survey_is_killed(archive, tmp_path):
    psutil = pytest.importorskip("psutil")
    (tmp_path / "slow.py").write_text(SLOW_PROBE)
    (tmp_path / "run.py").write_text(SURVEY_SCRIPT)
    marks = tmp_path / "marks"
    marks.mkdir()
    env = dict(os.environ, SURVEY_MARKS=str(marks),
               PYTHONPATH=os.pathsep.join([str(tmp_path)] + sys.path))
    proc = subprocess.Popen([sys.executable, str(tmp_path / "run.py"),
                             str(archive / "tone.sigmf-data"), str(archive / "quiet.bin"),
                             str(archive / "rows.csv")], env=env)
    started = []
    try:
        deadline = time.monotonic() + 90
        while len(os.listdir(marks)) < 2:  # both workers are inside a task
            assert proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
        started = psutil.Process(proc.pid).children(recursive=True)
        assert {int(p) for p in os.listdir(marks)} <= {p.pid for p in started}
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=10)
        _, alive = psutil.wait_procs(started, timeout=20)
        assert alive == []  # fork server, workers and resource tracker all gone
    finally:
        for p in [proc] + started:  # whatever this test started and is still there
            try:
                p.kill()
            except (psutil.NoSuchProcess, ProcessLookupError):
                pass


def test_local_dask_cluster_stays_on_loopback(archive, capsys):
    distributed = pytest.importorskip("distributed")
    from vexmor.survey._executors import DaskExecutor

    client, cluster = DaskExecutor(workers=1)._client(distributed)
    with client, cluster:
        assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
        assert all(w.startswith("tcp://127.0.0.1:") for w in client.scheduler_info()["workers"])
        http = cluster.scheduler.http_server
        assert http.address == "127.0.0.1"
        import urllib.request
        with pytest.raises(urllib.error.HTTPError):  # no dashboard unless asked for
            urllib.request.urlopen(f"http://127.0.0.1:{http.port}/status", timeout=10)
    assert capsys.readouterr().err == ""  # and no address printed
    with pytest.raises(SurveyError, match="with a local Dask cluster"):
        survey([archive / "quiet.bin"], dashboard=True)


def test_dashboard_when_asked_for_is_on_loopback_and_named(archive, tmp_path, capsys):
    pytest.importorskip("distributed")
    pytest.importorskip("bokeh")
    import urllib.request

    from vexmor.__main__ import main
    from vexmor.survey._executors import DaskExecutor

    pages = []

    def visit(line):  # called while the cluster is up
        url = re.fullmatch(r"dask dashboard: (http://127\.0\.0\.1:\d+/status)", line)[1]
        with urllib.request.urlopen(url, timeout=30) as page:
            pages.append(page.status)

    DaskExecutor(workers=1, dashboard=True, say=visit).run([], lambda task, outcome: [])
    assert pages == [200]
    assert main(["survey", str(archive / "quiet.bin"), "--out", str(tmp_path / "d.csv"),
                 "--dask", "--dashboard", "--workers", "1"]) == 0
    assert re.search(r"^dask dashboard: http://127\.0\.0\.1:\d+/status$",
                     capsys.readouterr().err, re.M)


def test_archives_and_unsigned_raw_captures(archive, reference, tmp_path):
    import tarfile

    packed = tmp_path / "packed.sigmf"
    with tarfile.open(packed, "w") as tar:  # a recording in a folder, as sigmf-python packs it
        for suffix in (".sigmf-meta", ".sigmf-data"):
            tar.add(archive / f"tone{suffix}", arcname=f"packed/packed{suffix}")
    whole = packed.read_bytes()
    (tmp_path / "cut.sigmf").write_bytes(whole[: len(whole) // 2])
    rng = np.random.default_rng(3)
    x = _noise(rng, N, 0.01) + _tone(125e3, N, 0.5)
    iq = np.empty(2 * N, np.uint8)  # rtl-sdr bytes: (b - 127.5) / 127.5
    iq[0::2] = np.clip(np.round(x.real * 127.5 + 127.5), 0, 255)
    iq[1::2] = np.clip(np.round(x.imag * 127.5 + 127.5), 0, 255)
    iq.tofile(tmp_path / "rtl.cu8")

    rows = survey([tmp_path], workers=1, fs=FS, annotate=True)
    (cut, packed_row, rtl) = rows
    assert "the archive is truncated" in cut["error"] and cut["signals"] is None
    tone = _row(reference, "tone.sigmf-data")
    same = ("format", "rate_hz", "centre_hz", "samples", "floor_dbfs", "signals")
    assert [packed_row[k] for k in same] == [tone[k] for k in same]
    assert packed_row["error"] == "annotations not written: a .sigmf archive is not rewritten; " \
                                  "left unannotated"
    assert packed.read_bytes() == whole
    assert (rtl["sample_type"], rtl["rate_hz"], rtl["error"]) == ("cu8", FS, None)
    (found,) = rtl["signals"]  # amplitude 0.5 is -6 dBFS
    assert found["channel_power_dbfs"] == pytest.approx(-6.0, abs=0.3)
    assert found["centre_hz"] == pytest.approx(125e3, abs=FS / 2048)
