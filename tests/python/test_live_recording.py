"""SigMF recordings of live streams: what sigmf-python and our reader see in them."""
import json
import threading

import numpy as np
import pytest

from vexmor import open_capture
from vexmor.live.recording import SigmfRecorder, to_wire

sigmf = pytest.importorskip("sigmf")


def tone(n, start=0, cycles_per_sample=0.01, amplitude=0.7):
    k = np.arange(start, start + n)
    return (amplitude * np.exp(2j * np.pi * cycles_per_sample * k)).astype(np.complex64)


@pytest.mark.parametrize("fmt, datatype, tolerance", [("cf32", "cf32_le", 0.0),
                                                      ("ci16", "ci16_le", 2.0 ** -15),
                                                      ("cu8", "cu8", 1 / 127.5)])
def test_recording_reads_back_with_captures_annotations_and_start_time(tmp_path, fmt, datatype,
                                                                        tolerance):
    x = tone(30000)
    with SigmfRecorder(tmp_path / "rec", 2.4e6, 100e6, fmt, hw="test device serial 42",
                       start_time=1704164645.25) as rec:
        rec.write(x[:10000])
        rec.lost(10000, 500)              # the source missed 500 samples here
        rec.write(x[10000:20000])
        rec.retune(15000, 101e6)
        rec.annotate(2000, 100, "burst", freq_lower=99.9e6, freq_upper=100.1e6)
        rec.write(x[20000:])
    handle = sigmf.sigmffile.fromfile(str(tmp_path / "rec"))
    g = handle.get_global_info()
    assert (g["core:datatype"], g["core:sample_rate"], g["core:hw"]) == (datatype, 2.4e6,
                                                                          "test device serial 42")
    assert g["vexmor:samples_lost"] == 500
    assert handle.sample_count == 30000
    captures = handle.get_captures()
    assert [(c["core:sample_start"], c["core:frequency"]) for c in captures] == [
        (0, 100e6), (15000, 101e6)]
    assert captures[0]["core:datetime"] == "2024-01-02T03:04:05.250000Z"
    labels = [(a["core:sample_start"], a["core:label"]) for a in handle.get_annotations()]
    assert labels == [(2000, "burst"), (10000, "overflow: 500 samples lost")]
    with open_capture(tmp_path / "rec.sigmf-meta") as c:
        back = c.read(40000)
        assert (c.fs, c.fc, c.t0) == (2.4e6, 100e6, 1704164645.25)
    np.testing.assert_allclose(back, x, atol=tolerance, rtol=0)


def test_a_start_time_without_a_calendar_date_leaves_the_datetime_out(tmp_path):
    with SigmfRecorder(tmp_path / "far", 1e6, 50e6, "cf32", start_time=1e300) as rec:
        rec.write(tone(1000))
    handle = sigmf.sigmffile.fromfile(str(tmp_path / "far"))
    assert "core:datetime" not in handle.get_captures()[0]
    assert handle.sample_count == 1000


def test_wire_conversion_clips_and_rounds_like_the_datatypes():
    x = np.array([1.5 - 2j, -1 + 1j, 0.5 + 0j], np.complex64)
    np.testing.assert_array_equal(to_wire(x, "ci16_le"),
                                  [32767, -32768, -32768, 32767, 16384, 0])
    np.testing.assert_array_equal(to_wire(x, "cu8"), [255, 0, 0, 255, 191, 128])


def test_a_full_queue_drops_blocks_and_records_them_as_lost(tmp_path):
    gate = threading.Event()
    rec = SigmfRecorder(tmp_path / "slow", 1e6, 50e6, "cf32", buffer_samples=3000,
                        start_time=0.0)
    block = tone(1000)
    try:
        # a disk that does not take anything until the gate opens
        rec._file = _SlowFile(rec._file, gate)
        for i in range(6):
            rec.write(block)
        rec.retune(5500, 51e6)   # in the caller's count, inside the dropped run
    finally:
        gate.set()
        rec.close()
    meta = json.loads((tmp_path / "slow.sigmf-meta").read_text())
    written = np.fromfile(tmp_path / "slow.sigmf-data", np.complex64)
    kept = len(written)
    assert rec.samples_written == kept and rec.samples_lost == 6000 - kept > 0
    assert meta["global"]["vexmor:samples_lost"] == 6000 - kept
    lost = [a for a in meta["annotations"] if a["core:label"].startswith("overflow")]
    assert sum(a["vexmor:lost"] for a in lost) == 6000 - kept
    assert lost[0]["core:label"] == f"overflow: {6000 - kept} samples lost"   # merged: one gap
    assert meta["captures"][1]["core:sample_start"] == kept   # where the gap is in the file


def test_recording_over_an_older_one_replaces_it(tmp_path):
    (tmp_path / "again.sigmf-data").write_bytes(b"\xff" * 100000)
    (tmp_path / "again.sigmf-meta").write_text("{}")
    with SigmfRecorder(tmp_path / "again", 1e6, 1e6, "ci16", start_time=0.0) as rec:
        rec.write(tone(100))
    np.testing.assert_array_equal(np.fromfile(tmp_path / "again.sigmf-data", "<i2"),
                                  to_wire(tone(100), "ci16_le"))
    assert json.loads((tmp_path / "again.sigmf-meta").read_text())["global"][
        "core:datatype"] == "ci16_le"


class _SlowFile:
    def __init__(self, f, gate):
        self._f, self._gate = f, gate

    def write(self, data):
        self._gate.wait(10)
        return self._f.write(data)

    def __getattr__(self, name):
        return getattr(self._f, name)


def test_a_disk_error_is_raised_at_close_and_the_metadata_still_written(tmp_path):
    rec = SigmfRecorder(tmp_path / "bad", 1e6, 1e6, "cf32", start_time=0.0)
    rec._file = _FailingFile(rec._file)
    rec.write(tone(100))
    with pytest.raises(OSError, match="No space"):
        rec.close()
    meta = json.loads((tmp_path / "bad.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "cf32_le"


class _FailingFile(_SlowFile):
    def __init__(self, f):
        super().__init__(f, None)

    def write(self, data):
        raise OSError(28, "No space left on device")


def test_bad_settings_are_refused_before_any_file_is_made(tmp_path):
    with pytest.raises(ValueError, match="datatype must be one of"):
        SigmfRecorder(tmp_path / "x", 1e6, 0.0, "ci32")
    with pytest.raises(ValueError, match="fs must be"):
        SigmfRecorder(tmp_path / "x", float("nan"), 0.0)
    assert list(tmp_path.iterdir()) == []
