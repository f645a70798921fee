"""Live sources over loopback: an rtl_tcp server, standard input, ZeroMQ streams."""
import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import vexmor
from vexmor import open_capture
from vexmor.__main__ import main
from vexmor.live import LiveError, open_source
from live_helpers import read_samples

from rtl_tcp_server import RtlTcpServer

ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))
RNG = np.random.default_rng(7)
CU8 = RNG.integers(0, 256, 2 * 50000, dtype=np.uint8)


def cu8_reference(raw):
    x = (np.asarray(raw, np.float64) - 127.5) / 127.5
    return x[0::2] + 1j * x[1::2]


def command(code, value):
    return bytes([code]) + value.to_bytes(4, "big", signed=value < 0)


# rtl_tcp ------------------------------------------------------------------------------

def test_rtl_tcp_sends_the_settings_as_commands_and_delivers_the_samples():
    with RtlTcpServer(CU8.tobytes()) as server:
        with open_source(f"rtl_tcp://127.0.0.1:{server.port}", fs=2.4e6, centre=433.92e6,
                         gain=20.7) as src:
            x = read_samples(src, len(CU8) // 2, timeout=10.0, poll=0.5)
            src.tune(434e6)
            src.set_gain(None)
            src.set_rate(1.024e6)
            time.sleep(0.2)
            assert (src.centre, src.fs, src.gains) == (434e6, 1.024e6, (0.0, 49.6))
            kinds = [(e.kind, e.value) for e in src.take_events()]
        assert server.commands == [
            command(0x02, 2400000), command(0x01, 433920000), command(0x03, 1),
            command(0x04, 207), command(0x01, 434000000), command(0x03, 0),
            command(0x02, 1024000)]
    np.testing.assert_allclose(x, cu8_reference(CU8), rtol=0, atol=1e-7)
    assert kinds == [("retune", 434e6), ("rate", 1.024e6)]


def test_rtl_tcp_reconnects_after_a_lost_link_and_counts_the_gap():
    statuses = []
    with RtlTcpServer(CU8.tobytes(), drop_after=20000, pace=0.002) as server:
        with open_source(f"rtl_tcp://127.0.0.1:{server.port}", fs=1e6,
                         on_status=statuses.append) as src:
            x = read_samples(src, 10000 + len(CU8) // 2, timeout=10.0, poll=0.5)
            assert server.connections == 2
            assert src.overflows > 0          # the time the link was down, in samples
            assert src.time_of(10000) - src.time_of(0) == pytest.approx(
                (10000 + src.overflows) / 1e6, abs=1e-6)
    assert "connection lost" in statuses[0] and statuses[-1].endswith("connected again")
    np.testing.assert_allclose(x[:10000], cu8_reference(CU8[:20000]), atol=1e-7, rtol=0)
    np.testing.assert_allclose(x[10000:], cu8_reference(CU8), atol=1e-7, rtol=0)


@pytest.mark.parametrize("uri, message", [
    ("rtl_tcp://127.0.0.1", "expected rtl_tcp://host:port"),
    ("rtl_tcp://127.0.0.1:1", "cannot connect"),
    ("rtl_tcp://127.0.0.1:1234?fs=fast", "fs is not a number"),
    ("rtl_tcp://127.0.0.1:1234?speed=2", "unknown setting speed"),
    ("zmq+sub://127.0.0.1:5555?tags=maybe", "tags must be auto, yes or no"),
    ("capture.cf32", "not a live source"),
    ("-", "declare no rate; pass --fs"),
])
def test_bad_sources_are_refused_in_one_line(uri, message):
    with pytest.raises(LiveError, match=message) as e:
        open_source(uri)
    assert "\n" not in str(e.value)


def test_a_server_that_is_not_rtl_tcp_is_refused():
    with RtlTcpServer(b"", greeting=b"HTTP") as server:
        with pytest.raises(LiveError, match="not an rtl_tcp server"):
            open_source(f"rtl_tcp://127.0.0.1:{server.port}")


# standard input -----------------------------------------------------------------------

@pytest.mark.parametrize("sample_type, raw, expected", [
    ("cu8", CU8[:8].tobytes(), cu8_reference(CU8[:8])),
    ("ci16", np.array([-32768, 16384, 32767, 0], "<i2").tobytes(),
     np.array([-1 + 0.5j, 32767 / 32768])),
    ("cf32", np.array([0.25 - 2j], "<c8").tobytes(), np.array([0.25 - 2j])),
])
def test_standard_input_is_read_at_the_given_type_until_it_ends(sample_type, raw, expected):
    r, w = os.pipe()
    os.write(w, raw + b"\x01")     # a stray byte that is not a whole sample
    os.close(w)
    statuses = []
    with open_source("-", fs=1e6, sample_type=sample_type, fd=r, on_status=statuses.append) as src:
        x = read_samples(src, 100, timeout=10.0, poll=0.5)
    os.close(r)
    np.testing.assert_allclose(x, expected, atol=1e-7, rtol=0)
    assert statuses == ["-: 1 bytes at the end of the input are not a whole sample"]


# the record command -------------------------------------------------------------------

def test_record_from_standard_input_writes_sigmf(tmp_path):
    argv = [sys.executable, "-m", "vexmor", "record", "-", "--sample-type", "cu8", "--fs", "2.4M",
            "--fc", "100M", "--format", "cu8", "--out", str(tmp_path / "rec")]
    proc = subprocess.run(argv, input=CU8.tobytes(), env=ENV, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert b"50000 samples" in proc.stdout and b"0 lost" in proc.stdout
    assert (tmp_path / "rec.sigmf-data").read_bytes() == CU8.tobytes()   # bit for bit
    with open_capture(tmp_path / "rec") as c:
        assert (c.fs, c.fc, c.sample_type, c.t0_source) == (2.4e6, 100e6, "cu8", "sigmf")


def test_record_stops_at_the_duration(tmp_path, capsys):
    with RtlTcpServer(CU8.tobytes(), loop=20) as server:
        status = main(["record", f"rtl_tcp://127.0.0.1:{server.port}", "--fs", "1M",
                       "--duration", "0.03s", "--format", "ci16", "--out", str(tmp_path / "r")])
    assert status == 0
    with open_capture(tmp_path / "r.sigmf-meta") as c:
        assert c.num_samples == 30000 and c.sample_type == "ci16"
        x = c.read(30000)
    np.testing.assert_allclose(x, cu8_reference(CU8[:60000]), atol=2.0 ** -14, rtol=0)  # +1 clips
    assert "wrote" in capsys.readouterr().out


def test_record_on_ctrl_c_leaves_a_valid_recording(tmp_path):
    sigmf = pytest.importorskip("sigmf")
    with RtlTcpServer(CU8.tobytes(), loop=1000, pace=0.001) as server:
        argv = [sys.executable, "-m", "vexmor", "record", f"rtl_tcp://127.0.0.1:{server.port}",
                "--fs", "1M", "--fc", "145.8M", "--out", str(tmp_path / "live")]
        proc = subprocess.Popen(argv, env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        data = tmp_path / "live.sigmf-data"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not data.exists() or data.stat().st_size < 1 << 17):
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)   # drains and syncs what is queued
    assert proc.returncode == 0, err
    assert out.startswith(b"stopped; wrote")
    handle = sigmf.sigmffile.fromfile(str(tmp_path / "live"))
    n = handle.sample_count
    assert n * 8 == data.stat().st_size and n >= 1 << 14
    assert handle.get_captures()[0]["core:frequency"] == 145.8e6
    assert "core:datetime" in handle.get_captures()[0]
    got = handle.read_samples()
    reference = cu8_reference(np.tile(CU8, n // len(CU8) * 2 + 2)[:2 * n])
    np.testing.assert_allclose(got, reference, atol=1e-7, rtol=0)


# ZeroMQ -------------------------------------------------------------------------------

def tag_header(offset, tags):
    """GNU Radio's tag header; tags are (offset, key, double value)."""
    out = struct.pack("<HBQQ", 0x5FF0, 1, offset, len(tags))
    for at, key, value in tags:
        out += struct.pack("<Q", at)
        out += b"\x02" + struct.pack(">H", len(key)) + key.encode()
        out += b"\x04" + struct.pack(">d", value)
        out += b"\x01"   # source id: PMT false
    return out


def test_zmq_pull_takes_tags_retunes_and_offset_gaps():
    zmq = pytest.importorskip("zmq")
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    x = (np.arange(3000) * (1 - 1j)).astype(np.complex64)
    try:
        with open_source(f"zmq+pull://127.0.0.1:{port}") as src:
            push.send(tag_header(0, [(0, "rx_rate", 1e6), (0, "rx_freq", 100e6)])
                      + x[:1000].tobytes())
            push.send(tag_header(1000, [(1500, "rx_freq", 101e6)]) + x[1000:2000].tobytes())
            push.send(tag_header(2500, []) + x[2500:].tobytes())   # 500 items never came
            got = read_samples(src, 2500, timeout=10.0, poll=0.5)
            events = [(e.kind, e.index, e.value) for e in src.take_events()]
            assert (src.fs, src.centre, src.overflows) == (1e6, 101e6, 500)
    finally:
        push.close(0)
        ctx.term()
    np.testing.assert_array_equal(got, np.concatenate([x[:2000], x[2500:]]))
    assert events == [("rate", 0, 1e6), ("retune", 0, 100e6), ("retune", 1500, 101e6),
                      ("lost", 2000, 500)]


def test_zmq_sub_without_tags_takes_the_rate_from_the_caller():
    zmq = pytest.importorskip("zmq")
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    port = pub.bind_to_random_port("tcp://127.0.0.1")
    x = (np.arange(256) + 0.5j).astype(np.complex64)
    try:
        with open_source(f"zmq+sub://127.0.0.1:{port}?fs=2M&fc=50M") as src:
            got = np.empty(0, np.complex64)
            deadline = time.monotonic() + 10
            while len(got) == 0 and time.monotonic() < deadline:   # a subscriber joins late
                pub.send(x.tobytes())
                got = src.read(256, timeout=0.05)
            assert (src.fs, src.centre) == (2e6, 50e6)
    finally:
        pub.close(0)
        ctx.term()
    np.testing.assert_array_equal(got, x[:len(got)])


def test_survey_refuses_a_live_source_in_one_line(tmp_path, capsys):
    assert main(["survey", "rtl_tcp://127.0.0.1:1234", "--out", str(tmp_path / "t.csv")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "survey reads capture files only" in err
    assert not (tmp_path / "t.csv").exists()


@pytest.mark.parametrize("msg", [
    tag_header(0, [(0, "rx_freq", 1e8)])[:-3],                                  # cut short
    struct.pack("<HBQQ", 0x5FF0, 1, 0, 1) + bytes(8) + b"\x07" * 100,           # nested pairs
    struct.pack("<HBQQ", 0x5FF0, 1, 0, 1) + bytes(8) + b"\x0a\x08\xff\xff\xff\xff\x00",
    struct.pack("<HBQQ", 0x5FF0, 1, 0, 1) + bytes(8) + b"\x42",                 # unknown type
])
def test_malformed_tag_headers_are_refused(msg):
    from vexmor.live.gr_zmq import PmtError, parse_tag_header

    with pytest.raises(PmtError):
        parse_tag_header(msg)


def test_a_pushed_stream_drops_what_does_not_fit_and_keeps_one_loss_per_gap():
    from vexmor.live.pushed import PushedStream

    x = np.arange(1000, dtype=np.float32).astype(np.complex64)
    with PushedStream(1e3, 5e6, queue_samples=2500) as src:
        for _ in range(2000):                    # nobody reads: 2 blocks fit, the rest are lost
            src.push(x)
        first = src.read(5000, timeout=1.0)
        src.retuned(6e6)
        src.push(x)
        second = src.read(5000, timeout=1.0)
        src.finish()
        assert len(src.read(10, timeout=1.0)) == 0 and src.ended
        events = [(e.kind, e.index, e.value) for e in src.take_events()]
        assert events == [("lost", 2000, 1998 * 1000), ("retune", 2000, 6e6)]
        assert src.overflows == 1998 * 1000 and src.take_events() == []
        assert src.time_of(2000) - src.time_of(0) == pytest.approx((2000 + 1998000) / 1e3)
    np.testing.assert_array_equal(first, np.tile(x, 2))
    np.testing.assert_array_equal(second, x)


def test_record_of_a_source_that_ends_before_its_first_sample_writes_nothing(tmp_path):
    argv = [sys.executable, "-m", "vexmor", "record", "-", "--fs", "1M", "--out",
            str(tmp_path / "rec")]
    proc = subprocess.run(argv, input=b"", env=ENV, capture_output=True, timeout=60)
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr == b"vexmor: error: -: the source ended before its first sample\n"
    assert list(tmp_path.iterdir()) == []
