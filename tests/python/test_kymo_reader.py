"""Reading captures: detection, conversion, BLUE, SigMF, raw, CSV, seeking and
the binding's properties and messages. Captures are written by the tests."""
import os
import struct

import numpy as np
import pytest

from capture_writers import J1950, ci16_bytes, ext_record, write_blue, write_meta
from vexmor.kymo_reader import Reader

CANNOT_OPEN = ("cannot open capture: no such file, unrecognised file type, or an unsupported "
               "BLUE format mode (only S and C are supported)")
SEEK_MSG = ("seek: index is negative, or past the end of the capture (0 <= index <= num_samples)"
            " (rc=-4)")
SEEK_TIME_MSG = "seek_time: the capture declares no sample rate"

# element dtype (little-endian), scale and wire-type names of each sample type
STYPES = {
    "cf32": ("f4", 1.0), "cf64": ("f8", 1.0), "ci32": ("i4", 2.0**-31),
    "ci16": ("i2", 2.0**-15), "ci8": ("i1", 2.0**-7),
    "f32": ("f4", 1.0), "f64": ("f8", 1.0), "i32": ("i4", 2.0**-31),
    "i16": ("i2", 2.0**-15), "i8": ("i1", 2.0**-7),
}


def test_the_package_facts_are_the_readers_sample_types_and_sizes():
    from vexmor._facts import bytes_per_sample, sample_types

    assert sample_types() == tuple(STYPES)
    for name, (element, _) in STYPES.items():
        assert bytes_per_sample(name) == np.dtype(element).itemsize * (1 + name.startswith("c"))
    with pytest.raises(ValueError, match="sample_type must be one of"):
        bytes_per_sample("cu8")


def wire_values(kind, n, rng):
    """Raw element values covering the extremes of each type."""
    info = np.iinfo(kind) if kind[0] == "i" else None
    if info is not None:
        v = rng.integers(info.min, info.max, n, endpoint=True)
        v[:2] = info.min, info.max
        return v
    return rng.standard_normal(n)


def model(values, kind, scale, complex_):
    """Reference conversion: float elements cast; integers to float32 then scaled."""
    comp = values.astype(np.float32) * np.float32(scale) if kind[0] == "i" else \
        values.astype(np.float32)
    if complex_:
        return comp[0::2] + 1j * comp[1::2].astype(np.complex64)
    return comp.astype(np.complex64)


def ci16_capture(n=1024, seed=3):
    rng = np.random.default_rng(seed)
    z = (rng.uniform(-0.9, 0.9, n) + 1j * rng.uniform(-0.9, 0.9, n)).astype(np.complex64)
    return np.round(z.real * 32768) / 32768 + 1j * np.round(z.imag * 32768) / 32768


# ---------------------------------------------------------------- raw and conversion

@pytest.mark.parametrize("stype", STYPES)
@pytest.mark.parametrize("endian", ["le", "be"])
def test_raw_conversion_to_unit_scale(tmp_path, stype, endian):
    kind, scale = STYPES[stype]
    complex_ = stype[0] == "c"
    values = wire_values(kind, 64, np.random.default_rng(len(stype)))
    dtype = np.dtype(kind).newbyteorder(">" if endian == "be" else "<")
    path = tmp_path / "cap.bin"
    values.astype(dtype).tofile(path)
    with Reader(path, sample_type=stype, endian=endian) as r:
        assert (r.file_type, r.sample_type, r.endian) == ("raw", stype, endian)
        assert r.mode == ("complex" if complex_ else "scalar")
        got = r.read(1000)
    want = model(values.astype(kind), kind, scale, complex_)
    np.testing.assert_array_equal(got, want)
    if not complex_:
        assert np.all(got.imag == 0)


def test_integer_extremes(tmp_path):
    p = tmp_path / "x.raw"
    np.array([-32768, 32767], np.int16).tofile(p)
    assert Reader(p, sample_type="ci16").read(1)[0] == np.complex64(-1 + 0.999969482421875j)
    np.array([127, -128], np.int8).tofile(p)
    assert Reader(p, sample_type="ci8").read(1)[0] == np.complex64(0.9921875 - 1j)


def test_raw_partial_sample_is_reported_and_never_consumed(tmp_path):
    p = tmp_path / "cap.raw"
    np.arange(7, dtype=np.int16).tofile(p)  # 3 ci16 samples + 2 bytes
    with Reader(p, sample_type="ci16") as r:
        assert (r.num_samples, r.trailing_bytes) == (3, 2)
        assert len(r.read(2)) == 2 and len(r.read(5)) == 1 and len(r.read(5)) == 0
        assert r.position == 3
        with open(p, "ab") as f:  # the writer completes the sample
            f.write(np.int16(7).tobytes())
        assert r.read(5)[0] == np.complex64((6 + 7j) / 32768)


def test_detection_by_content_not_name(tmp_path):
    z = ci16_capture(8)
    write_blue(tmp_path / "capture.csv", ci16_bytes(z))
    (tmp_path / "capture.dat").write_text("0.5, -0.25\n1,2\n")
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "one.txt").write_text("0.5\n0.25\n")
    (tmp_path / "data.csv").write_text("0.5\n0.25\n")
    cases = {"capture.csv": ("blue", 8), "capture.dat": ("csv", 2), "empty": ("raw", 0),
             "one.txt": ("raw", 1), "data.csv": ("csv", 0)}
    for name, (ftype, n) in cases.items():
        with Reader(tmp_path / name) as r:
            assert (name, r.file_type, r.num_samples) == (name, ftype, n)
    with Reader(tmp_path / "one.txt", sample_type="f32") as r:  # one column asked for
        assert r.file_type == "csv" and r.read(5).tolist() == [0.5, 0.25]


# ---------------------------------------------------------------- BLUE

def test_blue_le_and_be_twins(tmp_path):
    z = ci16_capture(300)
    kw = b"FREQ=1.2e9\0NAME=demo"
    for big, name in ((False, "le.blue"), (True, "be.blue")):
        write_blue(tmp_path / name, ci16_bytes(z, big), big=big, xdelta=1 / 2.4e6,
                   timecode=J1950 + 1704164645.25, keywords=kw)
    with Reader(tmp_path / "le.blue") as a, Reader(tmp_path / "be.blue") as b:
        assert (a.file_type, a.sample_type, a.endian, b.endian) == ("blue", "ci16", "le", "be")
        for r in (a, b):
            assert (r.fs, r.fs_source) == (2400000.0, "xdelta")
            assert (r.fc, r.fc_source) == (1.2e9, "FREQ")
            assert (r.t0, r.t0_source) == (1704164645.25, "timecode")
            assert r.keywords == {"FREQ": "1.2e9", "NAME": "demo"}
            h = r.header
            assert h["version"] == "BLUE" and h["format"] == "CI" and h["type"] == 1000
            assert h["outbytes"] == [1.0, 2.0, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0]
            assert h["xdelta"] == 1 / 2.4e6 and h["data_size"] == 1200.0
            assert h["head_rep"] == ("IEEE" if r is b else "EEEI")
            assert len(h) == 26
        np.testing.assert_array_equal(a.read(1000), z.astype(np.complex64))
        np.testing.assert_array_equal(b.read(1000), z.astype(np.complex64))


@pytest.mark.parametrize("big", [False, True])
def test_blue_extended_header_and_declared_payload(tmp_path, big):
    z = ci16_capture(100)
    ext = (ext_record("RF_FREQ", "D", [915e6], big) + ext_record("TAPS", "L", [1, -2, 3], big)
           + ext_record("GAIN", "I", [-7], big) + ext_record("NOTE", "A", "hello", big)
           + ext_record("ODD", "Q", b"12345678", big)
           + ext_record("BIG", "X", [2**40], big) + ext_record("F", "F", [0.5, 1.5], big))
    p = tmp_path / "cap.tmp"
    write_blue(p, ci16_bytes(z, big), big=big, ext=ext)
    with Reader(p) as r:
        assert r.keywords == {"RF_FREQ": 915e6, "TAPS": [1, -2, 3], "GAIN": -7, "NOTE": "hello",
                              "BIG": 2**40, "F": [0.5, 1.5]}
        assert (r.fc, r.fc_source) == (915e6, "RF_FREQ")
        assert (r.num_samples, r.trailing_bytes) == (100, 0)
        total = 0
        while len(block := r.read(33)):
            total += len(block)
        assert total == 100 == r.position
        r.seek(0)
        np.testing.assert_array_equal(r.read(200), z.astype(np.complex64))


def test_blue_malformed_extended_record_keeps_earlier_keywords(tmp_path):
    ext = ext_record("A1", "L", [5]) + struct.pack("<ihB", 4, 8, 2) + b"Lxx" + b"\0" * 16
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(4)), ext=ext)
    assert Reader(tmp_path / "c.blue").keywords == {"A1": 5}


@pytest.mark.parametrize("keywords,ext,want", [
    (b"FREQ=1.2e9", b"", (1.2e9, "FREQ")),
    (b"FREQ=1.2e9 Hz", b"", (0.0, "none")),
    (b"FREQ=1.2e9 \r\n", b"", (1.2e9, "FREQ")),
    (b"FREQ=1e6", ext_record("RF_FREQ", "D", [2e6]), (1e6, "FREQ")),
    (b"FREQ=1e6", ext_record("FREQ", "D", [3e6]), (3e6, "FREQ")),
    (b"FREQ=1e6", ext_record("FREQ", "A", "5e6"), (5e6, "FREQ")),
    (b"", ext_record("FREQ", "L", [7]) + ext_record("FREQ", "A", "9"), (7.0, "FREQ")),
    (b"freq=1e6\0F_C=42", b"", (42.0, "F_C")),
    (b"CENTER_FREQ=x\0F_C=4", b"", (4.0, "F_C")),
    (b"CENTER_FREQ=2.5e9\0F_C=4", b"", (2.5e9, "CENTER_FREQ")),
])
def test_blue_centre_frequency_lookup(tmp_path, keywords, ext, want):
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(4)), keywords=keywords, ext=ext)
    r = Reader(tmp_path / "c.blue")
    assert (r.fc, r.fc_source) == want


def test_blue_keyword_area_rules(tmp_path):
    area = b"\0A=1\0=skip\0NOEQ\0EMPTY=\0B=x=y\0" + b"C=2"
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(4)), keywords=area)
    assert Reader(tmp_path / "c.blue").keywords == {"A": "1", "EMPTY": "\0", "B": "x=y", "C": "2"}


def test_blue_non_utf8_keyword_decodes_leniently(tmp_path):
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(4)), keywords=b"NAME=caf\xe9")
    assert Reader(tmp_path / "c.blue").keywords == {"NAME": "caf\ufffd"}


@pytest.mark.parametrize("xdelta,timecode,want", [
    (0.0, 0.0, (0.0, "none", 0.0, "none")),
    (1e-6, J1950, (1e6, "xdelta", 0.0, "timecode")),
])
def test_blue_rate_and_start_time(tmp_path, xdelta, timecode, want):
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(4)), xdelta=xdelta, timecode=timecode)
    r = Reader(tmp_path / "c.blue")
    assert (r.fs, r.fs_source, r.t0, r.t0_source) == want


def test_blue_scalar_formats(tmp_path):
    x = np.array([0.5, -0.25, 1.0], np.float64)
    write_blue(tmp_path / "d.blue", x.tobytes(), fmt="SD")
    r = Reader(tmp_path / "d.blue")
    assert (r.sample_type, r.mode) == ("f64", "scalar")
    assert r.read(5).tolist() == [0.5, -0.25, 1.0]


@pytest.mark.parametrize("fmt", ["CX", "RF", "C?"])
def test_blue_unsupported_formats_and_short_header(tmp_path, fmt):
    write_blue(tmp_path / "c.blue", b"\0" * 16, fmt=fmt)
    with pytest.raises(ValueError, match=r"^cannot open capture: .*only S and C"):
        Reader(tmp_path / "c.blue")
    (tmp_path / "short.blue").write_bytes(b"BLUE" + b"\0" * 100)
    with pytest.raises(ValueError) as e:
        Reader(tmp_path / "short.blue")
    assert str(e.value) == CANNOT_OPEN


def test_blue_negative_data_size_gives_no_samples(tmp_path):
    write_blue(tmp_path / "c.blue", ci16_bytes(ci16_capture(8)), data_size=-64)
    r = Reader(tmp_path / "c.blue")
    assert r.num_samples == 0 and len(r.read(10)) == 0


def test_blue_detached_through_header_and_payload(tmp_path):
    z = ci16_capture(50)
    ext = ext_record("RF_FREQ", "D", [100e6])
    write_blue(tmp_path / "cap.hdr", ci16_bytes(z), detached=True, ext=ext, xdelta=1e-3)
    for name in ("cap.hdr", "cap.det"):
        with Reader(tmp_path / name) as r:
            assert (r.file_type, r.num_samples, r.fs, r.fc) == ("blue", 50, 1000.0, 100e6)
            assert r.header["detached"] == 1
            np.testing.assert_array_equal(r.read(100), z.astype(np.complex64))
    # a .det whose header is the .prm sibling
    os.rename(tmp_path / "cap.hdr", tmp_path / "cap.prm")
    assert Reader(tmp_path / "cap.det").num_samples == 50
    os.remove(tmp_path / "cap.prm")
    with pytest.raises(ValueError, match="^cannot open capture"):
        Reader(tmp_path / "cap.det")
    write_blue(tmp_path / "lone.blue", ci16_bytes(z), detached=True)
    os.remove(tmp_path / "lone.det")
    with pytest.raises(ValueError, match="^cannot open capture"):
        Reader(tmp_path / "lone.blue")


# ---------------------------------------------------------------- seeking

def test_seek_reset_and_refusals(tmp_path):
    z = ci16_capture(1024)
    write_blue(tmp_path / "c.blue", ci16_bytes(z), xdelta=1e-6)
    r = Reader(tmp_path / "c.blue")
    r.seek(index=1000)
    np.testing.assert_array_equal(r.read(100), z[1000:].astype(np.complex64))
    r.seek(1024)
    assert len(r.read(1)) == 0 and r.position == 1024
    r.seek(5)
    for bad in (1025, -1, 2**63 - 1):
        with pytest.raises(ValueError) as e:
            r.seek(bad)
        assert str(e.value) == SEEK_MSG and r.position == 5
    r.seek_time(250e-6)
    assert r.position == 250 and r.read(1)[0] == np.complex64(z[250])
    for bad in (-1e-6, float("nan"), float("inf"), 1025e-6, 1e300):
        with pytest.raises(ValueError, match=f"^{SEEK_TIME_MSG}.*rc=-4"):
            r.seek_time(bad)
        assert r.position == 251
    r.seek_time(-0.0)
    assert r.position == 0
    r.seek_time(1024e-6)
    r.reset()
    assert r.position == 0 and r.read(1)[0] == np.complex64(z[0])


def test_seek_time_needs_a_declared_rate(tmp_path):
    np.zeros(8, np.int16).tofile(tmp_path / "c.raw")
    r = Reader(tmp_path / "c.raw", sample_type="ci16")
    with pytest.raises(ValueError, match=SEEK_TIME_MSG):
        r.seek_time(0.0)
    r.seek(4)
    with pytest.raises(ValueError, match="rc=-4"):
        r.seek(5)


def test_large_sparse_capture_beyond_4_gib(tmp_path):
    p = tmp_path / "big.raw"
    size = 5 * 2**30 + 8
    tail = np.array([1000, -2000, 3000, -4000], np.int16)
    with open(p, "wb") as f:
        f.truncate(size - 8)
        f.seek(size - 8)
        f.write(tail.tobytes())
    with Reader(p, sample_type="ci16") as r:
        assert r.num_samples == size // 4
        r.seek(r.num_samples - 2)
        np.testing.assert_array_equal(r.read(5), (tail[0::2] + 1j * tail[1::2]) / 32768)
        r.seek(2**30 + 3)  # byte offset beyond 4 GiB
        assert r.read(1)[0] == 0 and r.position == 2**30 + 4
    write_blue(tmp_path / "big.blue", b"", data_size=float(size))
    with open(tmp_path / "big.blue", "r+b") as f:
        f.truncate(512 + size - 8)
        f.seek(512 + size - 8)
        f.write(tail.tobytes())
    with Reader(tmp_path / "big.blue") as r:
        assert r.num_samples == size // 4
        r.seek(size // 4 - 1)
        assert r.read(3).tolist() == [complex(3000 / 32768, -4000 / 32768)]


def test_long_paths(tmp_path):
    d = tmp_path
    while len(str(d)) < 1100:
        d = d / ("d" * 100)
    d.mkdir(parents=True)
    z = ci16_capture(10)
    write_blue(d / "cap.hdr", ci16_bytes(z), detached=True)
    write_meta(str(d / "raw.bin") + ".sigmf-meta", "ci16_le", rate=5.0)
    (d / "raw.bin").write_bytes(ci16_bytes(z))
    assert Reader(d / "cap.det").num_samples == 10
    assert Reader(d / "raw.bin").fs == 5.0


# ---------------------------------------------------------------- SigMF and sidecars

@pytest.mark.parametrize("datatype,stype,endian", [
    ("cf32_le", "cf32", "le"), ("cf32", "cf32", "le"), ("cf32_be", "cf32", "be"),
    ("ri16_be", "i16", "be"), ("ci8", "ci8", "le"), ("cf64_le", "cf64", "le"),
    ("ci32_be", "ci32", "be"), ("rf32_le", "f32", "le"),
])
def test_sigmf_datatypes(tmp_path, datatype, stype, endian):
    kind, scale = STYPES[stype]
    values = wire_values(kind, 32, np.random.default_rng(7))
    values.astype(np.dtype(kind).newbyteorder(">" if endian == "be" else "<")).tofile(
        tmp_path / "c.sigmf-data")
    write_meta(tmp_path / "c.sigmf-meta", datatype, rate=1e6, frequency=433.92e6)
    with Reader(tmp_path / "c.sigmf-data", sample_type="cf64", endian="be") as r:
        assert (r.file_type, r.sample_type, r.endian) == ("sigmf", stype, endian)
        assert (r.fs, r.fs_source, r.fc, r.fc_source) == (1e6, "core:sample_rate", 433.92e6,
                                                          "core:frequency")
        assert r.header == {} and r.keywords == {}
        np.testing.assert_array_equal(r.read(100),
                                      model(values.astype(kind), kind, scale, stype[0] == "c"))


@pytest.mark.parametrize("meta", ['{"global": {"core:datatype": "cu8"}}', "{", "",
                                  '{"globalx": {}}', '{"global": {"core:datatype": 5}}', None])
def test_sigmf_unusable_metadata_fails(tmp_path, meta):
    (tmp_path / "c.sigmf-data").write_bytes(b"\0" * 8)
    if meta is not None:
        (tmp_path / "c.sigmf-meta").write_text(meta)
    with pytest.raises(ValueError, match="^cannot open capture"):
        Reader(tmp_path / "c.sigmf-data")


@pytest.mark.parametrize("text,want", [
    ("2024-01-02T03:04:05Z", 1704164645.0),
    ("2024-01-02T03:04:05.5+01:00", 1704161045.5),
    ("20240102T030405Z", 1704164645.0),
    ("2024-01-02t03:04:05,25z", 1704164645.25),
    ("2024-01-02 03:04:05.123456789123-0130", 1704164645.123456789 + 5400),
    ("1969-12-31T23:59:59Z", -1.0),
    ("2024-01-02T03:04:60Z", 1704164645.0 + 55),
    ("2024-01-02T03:04:05", None), ("2024-13-02T03:04:05Z", None),
    ("2024-01-02T24:04:05Z", None), ("2024-01-02T03:04:05+1", None),
    ("2024-01-02T03:04:05Zjunk", None), ("2024-01-02T03:04:05.Z", None),
    ("20240102T03:04:05Z", None), ("2024-01-02X03:04:05Z", None), ("2024-1-2", None),
])
def test_sigmf_start_time(tmp_path, text, want):
    (tmp_path / "c.sigmf-data").write_bytes(b"")
    write_meta(tmp_path / "c.sigmf-meta", "cf32_le", datetime=text)
    r = Reader(tmp_path / "c.sigmf-data")
    if want is None:
        assert (r.t0, r.t0_source) == (0.0, "none")
    else:
        assert r.t0_source == "sigmf" and r.t0 == pytest.approx(want, abs=1e-6)


def test_raw_sidecar_and_named_hint(tmp_path):
    z = ci16_capture(16)
    p = tmp_path / "capture.raw"
    p.write_bytes(ci16_bytes(z))
    write_meta(str(p) + ".sigmf-meta", "ci16_le", rate=2.4e6, frequency=1e9,
               datetime="2024-01-02T03:04:05Z")
    with Reader(p) as r:
        assert (r.sample_type, r.fs, r.fs_source) == ("ci16", 2400000.0, "core:sample_rate")
        assert (r.fc_source, r.t0_source, r.num_samples) == ("core:frequency", "sigmf", 16)
        np.testing.assert_array_equal(r.read(16), z.astype(np.complex64))
    with Reader(p, sample_type="cf32") as r:
        assert (r.sample_type, r.fs, r.num_samples) == ("cf32", 2400000.0, 8)
    (tmp_path / "capture.raw.sigmf-meta").write_text("not json")
    with Reader(p) as r:
        assert (r.sample_type, r.fs_source) == ("cf32", "none")


def test_sigmf_package_round_trip(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    from sigmf import SigMFFile

    z = (np.exp(2j * np.pi * 0.01 * np.arange(500)) * 0.5).astype(np.complex64)
    data = tmp_path / "pkg.sigmf-data"
    z.tofile(data)
    meta = SigMFFile(data_file=str(data), global_info={
        "core:datatype": "cf32_le", "core:sample_rate": 48000.0,
        "core:version": sigmf.__specification__})
    meta.add_capture(0, metadata={"core:frequency": 915e6,
                                  "core:datetime": "2024-01-02T03:04:05.250Z"})
    meta.tofile(tmp_path / "pkg.sigmf-meta")
    with Reader(data) as r:
        assert (r.fs, r.fc, r.t0) == (48000.0, 915e6, 1704164645.25)
        np.testing.assert_array_equal(r.read(1000), z)
    ci = np.array([[100, -200], [32767, -32768]], np.int16)
    ci.tofile(tmp_path / "i.sigmf-data")
    SigMFFile(data_file=str(tmp_path / "i.sigmf-data"), global_info={
        "core:datatype": "ci16_le", "core:version": sigmf.__specification__}
    ).tofile(tmp_path / "i.sigmf-meta")
    back = sigmf.sigmffile.fromfile(str(tmp_path / "i.sigmf-meta")).read_samples()
    with Reader(tmp_path / "i.sigmf-data") as r:
        np.testing.assert_allclose(r.read(10), back.astype(np.complex64), rtol=0, atol=0)


# ---------------------------------------------------------------- CSV

def test_csv_scaling_by_hint_and_row_grammar(tmp_path):
    p = tmp_path / "rows.csv"
    p.write_text("\r\n 0.5 , -0.25\n1e-1,2\n\n  3 ,\t4\nbad,row\n5,6\n")
    with Reader(p, sample_type="ci16") as r:
        assert r.num_samples == 3 and r.position == 0 and r.trailing_bytes == 0
        got = r.read(10)
        assert got[0] == np.complex64(complex(0.5 * 2**-15, -0.25 * 2**-15))
        assert len(got) == 3
    with Reader(p, sample_type="cf32") as r:
        assert r.read(10).tolist() == [(0.5 - 0.25j), (0.1 + 2j), (3 + 4j)][:1] + \
            [complex(np.float32(0.1), 2), (3 + 4j)]
    q = tmp_path / "scalar.csv"
    q.write_text("1\n-2\n3\n")
    assert Reader(q, sample_type="i8").read(5).tolist() == [1 / 128, -2 / 128, 3 / 128]


def test_csv_seek_scans_rows(tmp_path):
    p = tmp_path / "rows.csv"
    p.write_text("".join(f"{i},{-i}\n" for i in range(10)))
    r = Reader(p)
    assert r.read(2).tolist() == [0j, (1 - 1j)]
    r.seek(7)
    assert r.read(1).tolist() == [(7 - 7j)]
    r.seek(3)
    assert r.read(1).tolist() == [(3 - 3j)] and r.num_samples == 10 and r.position == 4
    with pytest.raises(ValueError, match="rc=-4"):
        r.seek(11)
    assert r.position == 4 and r.read(1).tolist() == [(4 - 4j)]
    r.seek(10)
    assert len(r.read(1)) == 0


# ---------------------------------------------------------------- binding

def test_constructor_messages_and_argument_order(tmp_path):
    missing = tmp_path / "missing.raw"
    with pytest.raises(ValueError) as e:
        Reader(missing, sample_type="CF32", endian="little")
    assert str(e.value) == ('sample_type must be one of "auto", "cf32", "cf64", "ci32", "ci16", '
                            '"ci8", "f32", "f64", "i32", "i16", "i8", got \'CF32\'')
    with pytest.raises(ValueError) as e:
        Reader(missing, endian="little")
    assert str(e.value) == 'endian must be one of "le", "be", got \'little\''
    with pytest.raises(ValueError) as e:
        Reader(str(missing))
    assert str(e.value) == CANNOT_OPEN
    with pytest.raises(TypeError):
        Reader(12)
    (tmp_path / "dir.sigmf-data").mkdir()
    write_meta(tmp_path / "dir.sigmf-meta", "cf32")
    for unreadable in (tmp_path, tmp_path / "dir.sigmf-data"):
        with pytest.raises(ValueError, match="^cannot open capture"):
            Reader(unreadable)


def test_lifecycle_and_out_rules(tmp_path):
    p = tmp_path / "c.raw"
    np.arange(40, dtype=np.int16).tofile(p)
    with Reader(os.fsencode(p), sample_type="ci16") as r:
        assert (r.keywords, r.header) == ({}, {})
        buf = np.zeros(30, np.complex64)
        got = r.read(8, out=buf)
        assert got.base is buf and len(got) == 8 and buf[1] == np.complex64((2 + 3j) / 32768)
        for bad in (np.zeros(30, np.complex128), np.zeros(60, np.float32)[::2],
                    np.zeros(30, np.complex64)[::2]):
            with pytest.raises(TypeError, match="^out must be a writable"):
                r.read(4, out=bad)
        with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
            r.read_follow(4, out=np.zeros(3, np.complex64))
        with pytest.raises(ValueError, match="^count must be >= 0, got -1$"):
            r.read(-1)
        assert r.read_max_out(7) == 7 and r.read_follow_max_out(9) == 9
        assert len(r.read(0)) == 0 and r.position == 8
        for bad in (2**32, 2**32 + 5, -1, 10**30):
            with pytest.raises(OverflowError, match=r"0\.\.4294967295"):
                r.follow_timeout_ms = bad
            with pytest.raises(OverflowError, match=r"0\.\.4294967295"):
                r.follow_grace_ms = bad
        r.follow_timeout_ms = 2**32 - 1
        assert r.follow_timeout_ms == 2**32 - 1
        with pytest.raises(TypeError):
            del r.follow_grace_ms
    for call in (r.read, r.reset, lambda: r.seek(0), lambda: r.position, lambda: r.keywords):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    r.close()
    r.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        Reader.__new__(Reader).read()
    assert not hasattr(r, "get_state")


def test_repeated_open_close_does_not_leak_files(tmp_path):
    write_blue(tmp_path / "c.hdr", ci16_bytes(ci16_capture(4)), detached=True)
    fds = len(os.listdir("/proc/self/fd"))
    for _ in range(300):
        Reader(tmp_path / "c.hdr").read(2)
        with Reader(tmp_path / "c.det") as r:
            r.read(2)
    assert len(os.listdir("/proc/self/fd")) == fds
