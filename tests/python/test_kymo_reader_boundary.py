"""Reader faults found by trying to break it, and the two places it read the
wrong thing: captures that are not regular files, a
malformed CSV row, a CSV header line, a SigMF metadata path, and a BLUE header
that declares more than its file holds.

Every open of something that could block runs in a child process with a
timeout, so a regression fails instead of hanging the suite."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from capture_writers import ci16_bytes, hcb, write_blue, write_meta
from vexmor.kymo_reader import Reader

CANNOT_OPEN = ("cannot open capture: no such file, unrecognised file type, or an unsupported "
               "BLUE format mode (only S and C are supported)")
SEEK_MSG = "seek: index is negative, or past the end of the capture"
TIMEOUT_S = 30

needs_fifo = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")

# Opens argv[1] in a child and prints what it found as JSON.
OPEN_CHILD = textwrap.dedent("""
    import json, sys
    from vexmor.kymo_reader import Reader
    try:
        r = Reader(sys.argv[1])
    except ValueError as e:
        print(json.dumps({"error": str(e)}))
    else:
        print(json.dumps({"file_type": r.file_type, "num_samples": r.num_samples,
                          "fs": r.fs, "sample_type": r.sample_type,
                          "read": len(r.read(100))}))
""")


def open_in_child(path):
    try:
        proc = subprocess.run([sys.executable, "-c", OPEN_CHILD, str(path)], capture_output=True,
                              text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"Reader({path!s}) blocked for {TIMEOUT_S} s")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def cf32_file(path, n=8):
    np.arange(n, dtype=np.complex64).tofile(path)


# ---------------------------------------------------------------- not a regular file

@needs_fifo
def test_fifo_capture_is_refused_without_blocking(tmp_path):
    os.mkfifo(tmp_path / "live")
    assert open_in_child(tmp_path / "live") == {"error": CANNOT_OPEN}
    os.mkfifo(tmp_path / "live.csv")
    assert open_in_child(tmp_path / "live.csv") == {"error": CANNOT_OPEN}


@needs_fifo
def test_fifo_sidecar_is_no_sidecar(tmp_path):
    """A raw capture whose .sigmf-meta sidecar is a FIFO opens as if it had none."""
    cf32_file(tmp_path / "cap.raw")
    os.mkfifo(tmp_path / "cap.raw.sigmf-meta")
    got = open_in_child(tmp_path / "cap.raw")
    assert got == {"file_type": "raw", "num_samples": 8, "fs": 0.0, "sample_type": "cf32",
                   "read": 8}


@needs_fifo
def test_fifo_sigmf_metadata_or_data_is_refused(tmp_path):
    cf32_file(tmp_path / "a.sigmf-data")
    os.mkfifo(tmp_path / "a.sigmf-meta")
    assert open_in_child(tmp_path / "a.sigmf-data") == {"error": CANNOT_OPEN}
    assert open_in_child(tmp_path / "a.sigmf-meta") == {"error": CANNOT_OPEN}
    write_meta(tmp_path / "b.sigmf-meta", "cf32_le", rate=1e6)
    os.mkfifo(tmp_path / "b.sigmf-data")
    assert open_in_child(tmp_path / "b.sigmf-data") == {"error": CANNOT_OPEN}


@needs_fifo
def test_fifo_blue_parts(tmp_path):
    z = (np.arange(4) / 8).astype(np.complex64)
    # a detached header whose .det payload is a FIFO
    (tmp_path / "d.hdr").write_bytes(hcb("CI", data_size=16.0, data_start=0.0, detached=1))
    os.mkfifo(tmp_path / "d.det")
    assert open_in_child(tmp_path / "d.hdr") == {"error": CANNOT_OPEN}
    # a .det whose .hdr sibling is a FIFO: the .prm header is the next candidate
    write_blue(tmp_path / "e.prm", ci16_bytes(z), detached=True, xdelta=1e-3)
    os.mkfifo(tmp_path / "e.hdr")
    got = open_in_child(tmp_path / "e.det")
    assert (got["file_type"], got["num_samples"], got["fs"], got["read"]) == ("blue", 4, 1e3, 4)


def test_devices_and_directories_are_refused(tmp_path):
    for path in ("/dev/zero", "/dev/null", tmp_path):
        if os.path.exists(path):
            assert open_in_child(path) == {"error": CANNOT_OPEN}, path


@needs_fifo
def test_info_on_a_fifo_fails_instead_of_hanging(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    try:
        proc = subprocess.run([sys.executable, "-m", "vexmor", "info", str(tmp_path / "fifo")],
                              capture_output=True, text=True, timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"vexmor info on a FIFO blocked for {TIMEOUT_S} s")
    assert proc.returncode != 0 and "cannot open capture" in proc.stderr


# ---------------------------------------------------------------- CSV rows

ISSUE_CSV = "0.5,-0.25\n1e-3 , -\n3,4\n-1,1\n"


def test_malformed_csv_row_ends_the_capture(tmp_path):
    p = tmp_path / "rows.csv"
    p.write_text(ISSUE_CSV)
    with Reader(p) as r:  # read first, count afterwards
        assert r.read(100).tolist() == [0.5 - 0.25j]
        for _ in range(3):
            assert len(r.read(100)) == 0
        assert r.num_samples == 1 and r.position == 1
        with pytest.raises(ValueError, match=SEEK_MSG):
            r.seek(2)
        assert r.position == 1
        r.seek(1)
        assert len(r.read(100)) == 0
        r.seek(0)
        assert r.read(100).tolist() == [0.5 - 0.25j] and len(r.read(100)) == 0
    with Reader(p) as r:  # count first
        assert r.num_samples == 1
        assert r.read(100).tolist() == [0.5 - 0.25j] and len(r.read(100)) == 0
    with Reader(p) as r:  # seek first
        with pytest.raises(ValueError, match=SEEK_MSG):
            r.seek(2)
        assert r.position == 0 and r.num_samples == 1
        assert len(r.read(100)) == 1 and len(r.read(100)) == 0


@pytest.mark.parametrize("text,stype,rows", [
    ("1,2\n3,4,5\n6,7\n", "auto", 2),        # the extra column is the malformed row's start
    ("1\n2\nx\n3\n", "f32", 2),
    ("1\n-\n3\n", "f32", 1),                # a lone sign is consumed, then refused
    ("1,2\n3,\n", "auto", 1),               # a half row at the end
    ("1,2\n\n  \n3,4\n  \n", "auto", 2),     # blank lines are white space, not rows
])
def test_num_samples_equals_what_read_returns(tmp_path, text, stype, rows):
    p = tmp_path / "rows.csv"
    p.write_text(text)
    with Reader(p, sample_type=stype) as r:
        total = 0
        while len(block := r.read(1)):
            total += len(block)
        assert total == rows and r.num_samples == rows
        assert len(r.read(100)) == 0
        with pytest.raises(ValueError, match=SEEK_MSG):
            r.seek(rows + 1)
        r.seek(rows)
    with Reader(p, sample_type=stype) as r:
        assert r.num_samples == rows and len(r.read(100)) == rows


def test_csv_header_line_is_skipped(tmp_path):
    p = tmp_path / "iq.csv"
    p.write_text("i,q\n0.5,-0.25\n1,2\n")
    with Reader(p) as r:
        assert r.file_type == "csv" and r.num_samples == 2
        assert r.read(10).tolist() == [0.5 - 0.25j, 1 + 2j]
        r.seek(1)
        assert r.read(10).tolist() == [1 + 2j]
        r.reset()
        assert r.read(1).tolist() == [0.5 - 0.25j]
    cases = {
        "\r\n Time (s) , I\r\n3,4\r\n": ("auto", [3 + 4j]),
        "value\n0.25\n-1\n": ("f32", [0.25, -1]),
        "i,q": ("auto", []),                     # only a header
        "i,q\nx,y\n1,2\n": ("auto", []),         # one header line at most
        "nan,1\n2,3\n": ("auto", [None, 2 + 3j]),  # a number, not a header
        "1e-3 , -\n3,4\n": ("auto", []),         # a malformed first row is no header
    }
    for text, (stype, want) in cases.items():
        p.write_text(text)
        with Reader(p, sample_type=stype) as r:
            got = r.read(10).tolist()
            assert len(got) == len(want) and r.num_samples == len(want), text
            assert [g for g, w in zip(got, want) if w is not None] == \
                [w for w in want if w is not None], text


def test_numeric_csv_reads_as_before(tmp_path):
    p = tmp_path / "plain.dat"
    p.write_text("0.5, -0.25\n1,2\n")
    with Reader(p) as r:
        assert r.file_type == "csv" and r.read(5).tolist() == [0.5 - 0.25j, 1 + 2j]


# ---------------------------------------------------------------- SigMF metadata path

def test_sigmf_meta_path_opens_its_recording(tmp_path):
    z = (np.arange(6) * (0.1 - 0.2j)).astype(np.complex64)
    z.tofile(tmp_path / "rec.sigmf-data")
    write_meta(tmp_path / "rec.sigmf-meta", "cf32_le", rate=2.4e6, frequency=1e9)
    with Reader(tmp_path / "rec.sigmf-meta") as r:
        assert (r.file_type, r.num_samples, r.fs, r.fc) == ("sigmf", 6, 2.4e6, 1e9)
        np.testing.assert_array_equal(r.read(10), z)


def test_sidecar_path_opens_the_capture_it_describes(tmp_path):
    iq = np.array([1000, -2000, 3000, 4000], "<i2")
    iq.tofile(tmp_path / "cap.raw")
    write_meta(tmp_path / "cap.raw.sigmf-meta", "ci16_le", rate=1e6)
    with Reader(tmp_path / "cap.raw.sigmf-meta") as r:
        assert (r.file_type, r.sample_type, r.num_samples, r.fs) == ("raw", "ci16", 2, 1e6)
        np.testing.assert_array_equal(r.read(5), (iq[0::2] + 1j * iq[1::2]) / 32768)


def test_sigmf_meta_without_a_recording_is_refused(tmp_path):
    write_meta(tmp_path / "alone.sigmf-meta", "cf32_le")
    with pytest.raises(ValueError, match="cannot open capture"):
        Reader(tmp_path / "alone.sigmf-meta")


# ---------------------------------------------------------------- BLUE declared size

@pytest.mark.parametrize("declared", [1e300, float("inf"), 1e6, 2.0**64])
def test_finished_blue_count_is_bounded_by_the_file(tmp_path, declared):
    z = (np.arange(16) / 32).astype(np.complex64)
    p = tmp_path / "big.blue"
    write_blue(p, ci16_bytes(z), data_size=declared)
    with Reader(p) as r:
        assert r.num_samples == 16
        assert len(r.read(100)) == 16 and len(r.read(100)) == 0
        with pytest.raises(ValueError, match=SEEK_MSG):
            r.seek(17)
        r.seek(16)
        r.seek(3)
        assert len(r.read(100)) == 13
    write_blue(p, ci16_bytes(z), detached=True, data_size=declared)
    with Reader(p) as r:
        assert r.num_samples == 16 and len(r.read(100)) == 16


def test_blue_declared_size_below_the_file_still_wins(tmp_path):
    z = (np.arange(16) / 32).astype(np.complex64)
    p = tmp_path / "short.blue"
    write_blue(p, ci16_bytes(z), data_size=40.0)
    with Reader(p) as r:
        assert r.num_samples == 10 and len(r.read(100)) == 10


# ---------------------------------------------------------------- following a CSV

def test_follow_reads_csv_rows_not_binary(tmp_path):
    """read_follow on a CSV reads its rows (it read the text as binary samples,
    so position passed num_samples); a row is taken once something follows it."""
    p = tmp_path / "live.csv"
    p.write_text("1,2\n3,4\n5,")
    with Reader(p) as r:
        r.follow_timeout_ms = 150
        assert r.read_follow(10).tolist() == [1 + 2j, 3 + 4j] and r.ending == "none"
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"  # "5," is being written
        with open(p, "a") as f:
            f.write("6\n7,8")
        assert r.read_follow(10).tolist() == [5 + 6j] and r.position == 3
        assert len(r.read_follow(10)) == 0 and r.ending == "timeout"  # "7,8" may grow
        with open(p, "a") as f:
            f.write("\nbad,row\n9,9\n")
        assert r.read_follow(10).tolist() == [7 + 8j]
        assert len(r.read_follow(10)) == 0 and r.ending == "eof"  # a malformed row ends it
        assert r.position == 4 and r.num_samples == 4
        r.seek(1)
        assert r.read(10).tolist() == [3 + 4j, 5 + 6j, 7 + 8j]


def test_follow_and_read_agree_on_a_finished_csv(tmp_path):
    p = tmp_path / "done.csv"
    p.write_text("i,q\n" + "".join(f"{k},{-k}\n" for k in range(50)))
    with Reader(p) as r:
        r.follow_timeout_ms = 100
        got = np.concatenate([r.read_follow(7) for _ in range(8)])
        assert got.tolist() == [complex(k, -k) for k in range(50)]
        assert r.position == r.num_samples == 50
        assert len(r.read_follow(7)) == 0 and r.ending == "timeout"
