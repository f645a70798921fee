"""vexmor.open_capture: SigMF by any of its names, archives, unsigned samples, CSV headers."""
import doctest
import json
import tarfile

import numpy as np
import pytest

import vexmor
from vexmor import capture as capture_module
from vexmor.capture import CaptureError, open_capture, write_sigmf

RNG = np.random.default_rng(5)
BYTES = RNG.integers(0, 256, 64, dtype=np.uint8)  # 32 complex cu8 samples
WORDS = RNG.integers(0, 65536, 64).astype(np.uint16)


def unsigned_reference(values, bits, complex_=True):
    half = 2.0 ** (bits - 1) - 0.5
    x = (values.astype(np.float64) - half) / half
    return x[0::2] + 1j * x[1::2] if complex_ else x + 0j


def test_the_example_in_the_docstring_runs():
    flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
    result = doctest.testmod(capture_module, optionflags=flags)
    assert result.attempted > 0 and result.failed == 0


@pytest.mark.parametrize("sample_type,raw,expected", [
    ("cu8", BYTES.tobytes(), unsigned_reference(BYTES, 8)),
    ("cu16", WORDS.astype("<u2").tobytes(), unsigned_reference(WORDS, 16)),
    ("u8", BYTES.tobytes(), unsigned_reference(BYTES, 8, complex_=False)),
    ("ci8", BYTES.tobytes(), (BYTES.view(np.int8)[0::2] + 1j * BYTES.view(np.int8)[1::2]) / 128),
], ids=["cu8", "cu16", "u8", "ci8"])
def test_raw_samples_of_every_sdr_type_read_at_unit_scale(tmp_path, sample_type, raw, expected):
    path = tmp_path / "capture.bin"
    path.write_bytes(raw)
    with open_capture(path, sample_type=sample_type) as c:
        assert c.num_samples == len(expected) and c.sample_type == sample_type
        got = np.concatenate([c.read(5) for _ in range(14)])  # blocks that split the capture
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)
        c.seek(3)
        np.testing.assert_allclose(c.read(2), expected[3:5], atol=1e-6)
        buf = np.empty(4, np.complex64)
        c.reset()
        np.testing.assert_allclose(c.read(4, out=buf), expected[:4], atol=1e-6)


def test_a_raw_capture_with_a_cu8_sidecar_reads_unsigned_at_its_rate(tmp_path):
    path = tmp_path / "rtl.bin"
    path.write_bytes(BYTES.tobytes())
    meta = {"global": {"core:datatype": "cu8", "core:sample_rate": 2.4e6}, "captures": []}
    (tmp_path / "rtl.bin.sigmf-meta").write_text(json.dumps(meta))
    with open_capture(path) as c:
        assert (c.file_type, c.sample_type, c.fs) == ("raw", "cu8", 2.4e6)
        np.testing.assert_allclose(c.read(100), unsigned_reference(BYTES, 8), atol=1e-6)


def test_cu16_big_endian_follows_the_endian_hint(tmp_path):
    path = tmp_path / "capture.cu16"
    path.write_bytes(WORDS.astype(">u2").tobytes())
    with open_capture(path, sample_type="cu16", endian="be") as c:
        np.testing.assert_allclose(c.read(100), unsigned_reference(WORDS, 16), atol=1e-6)


def write_recording(base, datatype, payload, **extra):
    meta = {"global": {"core:datatype": datatype, "core:sample_rate": 2.4e6,
                       "core:version": "1.0.0", **extra.pop("global_", {})},
            "captures": [{"core:sample_start": 0, "core:frequency": 433.92e6,
                          "core:datetime": "2024-01-02T03:04:05Z"}],
            "annotations": extra.pop("annotations", [])}
    base.with_name(base.name + ".sigmf-meta").write_text(json.dumps(meta))
    base.with_name(base.name + ".sigmf-data").write_bytes(payload)


@pytest.mark.parametrize("name", ["rec.sigmf-meta", "rec.sigmf-data", "rec"])
@pytest.mark.parametrize("datatype,payload,expected", [
    ("cf32_le", np.arange(8, dtype="<f4").tobytes(), np.arange(0, 8, 2) + 1j * np.arange(1, 8, 2)),
    ("cu8", BYTES.tobytes(), unsigned_reference(BYTES, 8)),
], ids=["cf32_le", "cu8"])
def test_sigmf_recordings_open_by_any_of_their_names(tmp_path, name, datatype, payload, expected):
    write_recording(tmp_path / "rec", datatype, payload,
                    global_={"core:description": "a test", "core:author": "me"},
                    annotations=[{"core:sample_start": 2, "core:label": "burst"}])
    with open_capture(tmp_path / name) as c:
        assert (c.file_type, c.fs, c.fc, c.t0) == ("sigmf", 2.4e6, 433.92e6, 1704164645.0)
        assert (c.description, c.author) == ("a test", "me")
        assert c.annotations == [{"core:sample_start": 2, "core:label": "burst"}]
        np.testing.assert_allclose(c.read(1000), expected, atol=1e-6)


def test_an_archive_made_by_sigmf_python_reads_its_recording(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    x = (RNG.standard_normal(1000) + 1j * RNG.standard_normal(1000)).astype(np.complex64) * 0.1
    data = tmp_path / "x.sigmf-data"
    x.tofile(data)
    f = sigmf.SigMFFile(data_file=str(data), global_info={
        sigmf.DATATYPE_KEY: "cf32_le", sigmf.SAMPLE_RATE_KEY: 1e6,
        sigmf.DESCRIPTION_KEY: "archived"})
    f.add_capture(0, metadata={sigmf.FREQUENCY_KEY: 915e6})
    f.add_annotation(100, 50, metadata={sigmf.LABEL_KEY: "packet"})
    f.tofile(str(tmp_path / "rec"), toarchive=True)
    archive = tmp_path / "rec.sigmf"
    data.unlink()
    with open_capture(tmp_path / "rec") as c:  # the base name finds the archive
        assert c.num_samples == 1000
    with open_capture(archive) as c:
        assert (c.file_type, c.num_samples, c.fs, c.fc) == ("sigmf", 1000, 1e6, 915e6)
        assert c.description == "archived" and c.annotations[0]["core:label"] == "packet"
        np.testing.assert_array_equal(c.read(600), x[:600])
        np.testing.assert_array_equal(c.read(600), x[600:])  # stops at the recording's end
        assert len(c.read(10)) == 0 and c.position == 1000
        c.seek(990)
        np.testing.assert_array_equal(c.read(100), x[990:])
        with pytest.raises(ValueError):
            c.seek(1001)


def test_archive_problems_are_named(tmp_path):
    empty = tmp_path / "empty.sigmf"
    with tarfile.open(empty, "w") as tar:
        tar.add(__file__, arcname="readme.txt")
    with pytest.raises(CaptureError, match="no .sigmf-meta/.sigmf-data pair"):
        open_capture(empty)
    gz = tmp_path / "packed.sigmf"
    with tarfile.open(gz, "w:gz") as tar:
        tar.add(__file__, arcname="x.sigmf-meta")
    with pytest.raises(CaptureError, match="not an uncompressed SigMF archive"):
        open_capture(gz)


def test_a_csv_with_a_header_line_reads_its_rows(tmp_path):
    path = tmp_path / "iq.csv"
    path.write_text("i,q\n0.5,-0.25\n0.125,1\n")
    with open_capture(path) as c:
        assert c.num_samples == 2
        np.testing.assert_array_equal(c.read(10), [0.5 - 0.25j, 0.125 + 1j])


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "missing.cf32", "no such file"),
    (lambda d: d, "is a directory"),
    (lambda d: (d / "orphan.sigmf-data").write_bytes(b"\0" * 8) and d / "orphan.sigmf-data",
     "no such file: orphan.sigmf-meta"),
    (lambda d: (d / "bad.sigmf-meta").write_text("{") and d / "bad.sigmf-meta", "not valid JSON"),
])
def test_unopenable_captures_raise_one_clear_error(tmp_path, make, message):
    if message == "not valid JSON":
        (tmp_path / "bad.sigmf-data").write_bytes(b"")
    with pytest.raises(CaptureError, match=message):
        open_capture(make(tmp_path))


def test_unsupported_unsigned_width_and_unknown_type_are_refused(tmp_path):
    write_recording(tmp_path / "w", "cu32_le", b"\0" * 16)
    with pytest.raises(CaptureError, match="not supported"):
        open_capture(tmp_path / "w")
    with pytest.raises(CaptureError, match="sample type must be one of"):
        open_capture(tmp_path / "w.sigmf-data", sample_type="cu4")


def test_the_package_offers_the_helper():
    assert vexmor.open_capture is open_capture and "open_capture" in vexmor.__all__


def test_write_sigmf_round_trips(tmp_path):
    x = np.arange(6, dtype=np.complex64) * (0.1 + 0.05j)
    meta, data = write_sigmf(tmp_path / "w", x, 1e6, 1e9, description="d")
    with open_capture(meta) as c:
        assert (c.fs, c.fc, c.description) == (1e6, 1e9, "d")
        np.testing.assert_array_equal(c.read(10), x)


# ---- data layout: header and trailing bytes, channels, archives of several recordings



def _archive(path, recordings, extra=b""):
    """A tar of (name, meta dict, payload bytes) recordings; ``extra`` appended after it."""
    folder = path.parent / (path.name + ".src")
    folder.mkdir()
    with tarfile.open(path, "w") as tar:
        for name, meta, payload in recordings:
            write_recording_files(folder / name, meta, payload)
            for suffix in (".sigmf-meta", ".sigmf-data"):
                tar.add(folder / (name + suffix), arcname=f"{name}/{name}{suffix}")
    with open(path, "ab") as f:
        f.write(extra)


def write_recording_files(base, meta, payload):
    base.with_name(base.name + ".sigmf-meta").write_text(json.dumps(meta))
    base.with_name(base.name + ".sigmf-data").write_bytes(payload)


def _meta(datatype="ci8", header=0, trailing=0, channels=None, rate=1e3):
    g = {"core:datatype": datatype, "core:sample_rate": rate, "core:version": "1.0.0"}
    if trailing:
        g["core:trailing_bytes"] = trailing
    if channels:
        g["core:num_channels"] = channels
    return {"global": g, "captures": [{"core:sample_start": 0, "core:header_bytes": header}],
            "annotations": []}


HEADER = bytes([7, 7])  # a ci8 "sample" (7+7j)/128 if it were read as one
BODY = np.array([127, 0, 0, 127, -128, 0], np.int8).tobytes()  # ~1, ~1j, -1
TRAILER = bytes([1, 0, 9])


@pytest.mark.parametrize("how", ["sigmf", "sidecar", "archive"])
def test_header_and_trailing_bytes_are_never_read_as_samples(tmp_path, how):
    meta = _meta(header=len(HEADER), trailing=len(TRAILER))
    payload = HEADER + BODY + TRAILER
    if how == "sigmf":
        write_recording_files(tmp_path / "rec", meta, payload)
        path = tmp_path / "rec.sigmf-data"
    elif how == "sidecar":
        path = tmp_path / "capture.raw"
        path.write_bytes(payload)
        (tmp_path / "capture.raw.sigmf-meta").write_text(json.dumps(meta))
    else:
        path = tmp_path / "rec.sigmf"
        _archive(path, [("rec", meta, payload)])
    expected = np.array([127, 127j, -128]) / 128
    with open_capture(path) as c:
        assert (c.num_samples, c.trailing_bytes) == (3, 0)
        np.testing.assert_array_equal(c.read(10), expected)
        c.seek(2)
        np.testing.assert_array_equal(c.read(10), expected[2:])
        assert c.payload()[1] >= len(HEADER)
    if how != "archive":  # the bare Reader honours them too
        from vexmor.kymo_reader import Reader

        with Reader(path) as r:
            np.testing.assert_array_equal(r.read(10), expected)
            r.seek(3)
            assert len(r.read(1)) == 0


def two_channel_recording(base, n, fs=48e3):
    """ri16_le, two channels: channel 0 counts up from 0, channel 1 down from -1."""
    up = np.arange(n, dtype="<i2")
    frames = np.stack([up, -1 - up], axis=1)
    meta = _meta("ri16_le", channels=2, rate=fs)
    meta["annotations"] = [{"core:sample_start": n // 2, "core:sample_count": 10}]
    write_recording_files(base, meta, frames.tobytes())
    return up.astype(np.float64) / 32768, (-1 - up).astype(np.float64) / 32768


def test_a_two_channel_recording_is_read_one_channel_at_a_time(tmp_path):
    from vexmor.kymo_reader import Reader

    n = 288_000  # 6 s at 48 kS/s per channel, as the SigMF logo recording
    channels = two_channel_recording(tmp_path / "logo", n)
    for k, expected in enumerate(channels):
        with open_capture(tmp_path / "logo", channel=k) as c:
            assert (c.num_samples, c.num_channels, c.channel, c.mode) == (n, 2, k, "scalar")
            assert c.num_samples / c.fs == 6.0
            assert c.annotations[0]["core:sample_start"] == n // 2
            np.testing.assert_array_equal(c.read(5), expected[:5])
            c.seek_time(3.0)  # seconds and seeks count samples of one channel
            np.testing.assert_array_equal(c.read(3), expected[n // 2:n // 2 + 3])
            c.seek(n)
            assert len(c.read(1)) == 0
    with Reader(tmp_path / "logo.sigmf-data") as r:  # the bare Reader: channel 0, never mixed
        assert r.num_samples == n
        np.testing.assert_array_equal(r.read(4), channels[0][:4])
    with Reader(tmp_path / "logo.sigmf-data", channel=1) as r:
        r.seek(n - 2)
        np.testing.assert_array_equal(r.read(4), channels[1][-2:])
    with pytest.raises(CaptureError, match=r"channel 2 asked for, the recording has 2 channels"):
        open_capture(tmp_path / "logo", channel=2)
    with pytest.raises(ValueError, match="cannot open capture"):
        Reader(tmp_path / "logo.sigmf-data", channel=2)


@pytest.mark.parametrize("field,value,message", [
    ("core:num_channels", 0, "num_channels must be 1"),
    ("core:num_channels", 1.5, "num_channels must be a whole number"),
    ("core:trailing_bytes", -1, "trailing_bytes must be a whole number"),
])
def test_impossible_layouts_are_refused(tmp_path, field, value, message):
    meta = _meta()
    meta["global"][field] = value
    write_recording_files(tmp_path / "bad", meta, BODY)
    with pytest.raises(CaptureError, match=message):
        open_capture(tmp_path / "bad")


def test_header_bytes_inside_the_data_are_refused(tmp_path):
    meta = _meta(header=2)
    meta["captures"].append({"core:sample_start": 2, "core:header_bytes": 2})
    write_recording_files(tmp_path / "seg", meta, HEADER + BODY + HEADER + BODY)
    with pytest.raises(CaptureError, match="segment 1 has 2 header bytes inside the data"):
        open_capture(tmp_path / "seg")


def test_an_archive_of_several_recordings_names_them_and_reads_the_one_chosen(tmp_path):
    path = tmp_path / "two.sigmf"
    _archive(path, [("alpha", _meta(), BODY), ("beta", _meta(rate=2e3), BODY[:4])])
    with pytest.raises(CaptureError, match=r"holds 2 recordings \(alpha, beta\): choose one "
                                           r"with --recording NAME"):
        open_capture(path)
    with open_capture(path, recording="beta") as c:
        assert (c.fs, c.num_samples) == (2e3, 2)
    with pytest.raises(CaptureError, match="no recording 'gamma' in the archive; it holds alpha"):
        open_capture(path, recording="gamma")
    with pytest.raises(CaptureError, match="not a SigMF archive"):
        open_capture(tmp_path / "two.sigmf.src" / "alpha.sigmf-data", recording="alpha")


def test_a_truncated_archive_says_so(tmp_path):
    path = tmp_path / "cut.sigmf"
    _archive(path, [("rec", _meta(), bytes(4096))])
    whole = path.read_bytes()
    end = whole.index(bytes(4096)) + 2048
    path.write_bytes(whole[:end])
    with pytest.raises(CaptureError, match="truncated"):
        open_capture(path)


# ---- what the caller gives, the extension and the file name

def test_flags_replace_only_what_they_name(tmp_path):
    path = tmp_path / "rtl.cu8"
    path.write_bytes(BYTES.tobytes())
    meta = _meta("cu8", rate=2.4e6)
    meta["captures"][0]["core:frequency"] = 433.92e6
    (tmp_path / "rtl.cu8.sigmf-meta").write_text(json.dumps(meta))
    with open_capture(path, sample_type="cu8") as c:  # the sidecar's rate and centre stay
        assert (c.fs, c.fc, c.fs_source) == (2.4e6, 433.92e6, "core:sample_rate")
        np.testing.assert_allclose(c.read(100), unsigned_reference(BYTES, 8), atol=1e-6)
    with open_capture(path, fc=100e6) as c:
        assert (c.fs, c.fc, c.fc_source, c.sample_type) == (2.4e6, 100e6, "given", "cu8")
    with open_capture(path, sample_type="ci8", fs=1e6) as c:
        assert (c.fs, c.fc, c.sample_type) == (1e6, 433.92e6, "ci8")
        c.seek_time(8e-6)
        assert c.position == 8
    with pytest.raises(CaptureError, match="fs must be a positive finite"):
        open_capture(path, fs=-1.0)


@pytest.mark.parametrize("suffix,sample_type", [
    (".cu8", "cu8"), (".cs8", "ci8"), (".cs16", "ci16"), (".cf32", "cf32"), (".cfile", "cf32"),
    (".raw", "cf32"), (".bin", "cf32")])
def test_the_sample_type_follows_the_extension(tmp_path, suffix, sample_type):
    path = tmp_path / ("x" + suffix)
    path.write_bytes(bytes(64))
    with open_capture(path) as c:
        assert c.sample_type == sample_type and c.num_samples == 64 // {
            "cu8": 2, "ci8": 2, "ci16": 4, "cf32": 8}[sample_type]


def test_a_gqrx_recording_declares_its_rate_centre_and_start_in_its_name(tmp_path):
    path = tmp_path / "gqrx_20240102_030405_433920000_2400000_fc.raw"
    np.zeros(4, np.complex64).tofile(path)
    with open_capture(path) as c:
        assert (c.fs, c.fc, c.t0) == (2.4e6, 433.92e6, 1704164645.0)
        assert (c.fs_source, c.fc_source, c.t0_source) == ("file name",) * 3
    with open_capture(path, fs=1e6) as c:
        assert (c.fs, c.fs_source, c.fc) == (1e6, "given", 433.92e6)
