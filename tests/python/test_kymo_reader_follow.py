"""Following captures that another process is still writing. Every wait is
bounded: follow budgets, thread joins and subprocess timeouts turn a hang
into a failure."""
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from capture_writers import ci16_bytes, ext_record, hcb, write_blue
from vexmor.interrupt import Interrupt
from vexmor.kymo_reader import Reader

BOUND_MS = 30000  # the longest any follow call may wait before the test fails

WRITER = textwrap.dedent("""
    import struct, sys, time
    payload_path, header_path, big, pieces = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
    data = open(sys.argv[5], "rb").read()
    sizes = [int(s) for s in pieces.split(",")]
    pos = 0
    with open(payload_path, "ab", buffering=0) as f:
        i = 0
        while pos < len(data):
            step = sizes[i % len(sizes)]
            f.write(data[pos:pos + step])
            pos += step
            i += 1
            time.sleep(0.01)
    time.sleep(0.15)
    with open(header_path, "r+b", buffering=0) as h:
        h.seek(40)
        h.write(struct.pack(">d" if big else "<d", float(len(data))))
""")


def start_writer(tmp_path, payload, header, data, big=False, pieces="3,5,7,1,13,61"):
    src = tmp_path / "payload.src"
    src.write_bytes(data)
    return subprocess.Popen([sys.executable, "-c", WRITER, str(payload), str(header),
                             "1" if big else "0", pieces, str(src)])


def follow_all(r, count=64):
    """read_follow until it comes back empty; returns the samples and block sizes."""
    r.follow_timeout_ms = BOUND_MS
    blocks = []
    while len(block := r.read_follow(count)):
        blocks.append(block.copy())
    return (np.concatenate(blocks) if blocks else np.zeros(0, np.complex64)), blocks


def live_blue(path, big=False, detached=False):
    """A BLUE capture as a writer leaves it while still open: data_size 0."""
    head = hcb("CI", big, 0.0, 0.0 if detached else 512.0, detached=1 if detached else 0)
    path.write_bytes(head)
    if detached:
        (path.parent / (path.stem + ".det")).write_bytes(b"")


@pytest.mark.parametrize("big", [False, True])
def test_follow_live_attached_blue_until_the_marker(tmp_path, big):
    z = np.exp(2j * np.pi * 0.01 * np.arange(300)) * 0.7
    data = ci16_bytes(z, big)
    p = tmp_path / "live.blue"
    live_blue(p, big)
    r = Reader(p)
    assert (r.num_samples, len(r.read(10))) == (0, 0)  # read is not for live captures
    writer = start_writer(tmp_path, p, p, data, big)
    try:
        got, blocks = follow_all(r)
    finally:
        assert writer.wait(timeout=120) == 0
    assert r.ending == "eof" and len(blocks) > 1
    np.testing.assert_array_equal(got, np.frombuffer(data, ">i2" if big else "<i2")
                                  .astype(np.float32).view(np.complex64) / np.float32(32768))
    assert r.position == 300 and r.num_samples == 300
    assert len(r.read_follow(5)) == 0 and r.ending == "eof"


def test_follow_live_detached_blue_ends_through_its_header(tmp_path):
    z = np.linspace(-0.5, 0.5, 300) + 0.25j
    data = ci16_bytes(z)
    hdr = tmp_path / "cap.hdr"
    live_blue(hdr, detached=True)
    r = Reader(tmp_path / "cap.det")
    writer = start_writer(tmp_path, tmp_path / "cap.det", hdr, data, pieces="2,6,11,41")
    try:
        got, _ = follow_all(r, count=50)
    finally:
        assert writer.wait(timeout=120) == 0
    assert r.ending == "eof" and len(got) == 300
    np.testing.assert_array_equal(got, (np.round(z.real * 32768) + 1j * np.round(z.imag * 32768))
                                  .astype(np.complex64) / np.float32(32768))


def test_finished_blue_follows_in_blocks_and_never_past_its_payload(tmp_path):
    z = np.arange(10) / 16 - 0.25j
    write_blue(tmp_path / "c.blue", ci16_bytes(z), ext=ext_record("NOTE", "A", "x" * 40))
    r = Reader(tmp_path / "c.blue")
    got, blocks = follow_all(r, count=4)
    assert [len(b) for b in blocks] == [4, 4, 2] and r.ending == "eof"
    np.testing.assert_array_equal(got, z.astype(np.complex64))
    # read and read_follow share the position and the declared end
    r.seek(1)
    assert len(r.read_follow(3)) == 3 and r.ending == "none"
    assert len(r.read(4)) == 4
    assert len(r.read_follow(100)) == 2
    assert len(r.read_follow(100)) == 0 and r.ending == "eof"
    assert len(r.read(100)) == 0


def test_marker_makes_the_payload_declared_for_read_and_seek(tmp_path):
    z = np.arange(10) / 16
    p = tmp_path / "live.blue"
    live_blue(p)
    with open(p, "ab") as f:
        f.write(ci16_bytes(z))
    r = Reader(p)
    r.seek(5)  # bounded by what is on disk; the declared count never wraps
    assert len(r.read(100)) == 0
    r.follow_timeout_ms = BOUND_MS
    assert len(r.read_follow(100)) == 5
    with open(p, "r+b") as f:
        f.seek(40)
        f.write(struct.pack("<d", 40.0))
        f.seek(0, 2)
        f.write(b"\x7f" * 24)  # bytes after the declared payload
    assert len(r.read_follow(100)) == 0 and r.ending == "eof"
    assert r.num_samples == 10
    r.seek(3)
    np.testing.assert_array_equal(r.read(100), z[3:].astype(np.complex64))


def test_timeout_and_zero_count(tmp_path):
    p = tmp_path / "c.raw"
    np.arange(4, dtype=np.int16).tofile(p)
    r = Reader(p, sample_type="ci16")
    r.follow_timeout_ms = 250
    assert len(r.read_follow(0)) == 0 and r.ending == "none"
    assert len(r.read_follow(8)) == 2 and r.ending == "none"
    start = time.monotonic()
    assert len(r.read_follow(8)) == 0
    assert r.ending == "timeout" and time.monotonic() - start >= 0.2
    assert len(r.read_follow(0)) == 0 and r.ending == "none"


def run_in_thread(fn):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("value", fn()), daemon=True)
    t.start()
    return t, result


def wait_until_busy(r, bound_s=60):
    """Returns once another thread is inside read_follow on `r`."""
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        try:
            r.position
        except RuntimeError as e:
            assert "busy" in str(e)
            return
        time.sleep(0.01)
    pytest.fail("read_follow never started")


def test_stop_from_another_thread_ends_the_wait(tmp_path):
    p = tmp_path / "c.raw"
    p.write_bytes(b"")
    r = Reader(p, sample_type="ci16")
    r.follow_timeout_ms = 0  # would wait forever without the stop
    r.follow_grace_ms = 300
    with Interrupt([]) as guard:
        t, result = run_in_thread(lambda: (len(r.read_follow(16)), r.ending))
        wait_until_busy(r)
        with pytest.raises(RuntimeError, match="busy"):
            r.close()  # the reader is in use without the interpreter lock
        guard.interrupt()
        t.join(timeout=60)
        assert not t.is_alive(), "read_follow ignored the stop"
        assert result["value"] == (0, "interrupted")
        guard.resume()
    r.close()


def test_after_a_stop_blue_still_delivers_its_tail(tmp_path):
    z = np.arange(200) / 256
    data = ci16_bytes(z)
    p = tmp_path / "live.blue"
    live_blue(p)
    r = Reader(p)
    r.follow_grace_ms = BOUND_MS
    with Interrupt([]) as guard:
        guard.interrupt()
        writer = start_writer(tmp_path, p, p, data, pieces="97,103")
        try:
            got, _ = follow_all(r, count=1000)
        finally:
            assert writer.wait(timeout=120) == 0
        guard.resume()
    assert r.ending == "eof"
    np.testing.assert_array_equal(got, z.astype(np.complex64))
