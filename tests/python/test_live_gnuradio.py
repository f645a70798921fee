"""GNU Radio flowgraphs (the system's GNU Radio, run with the system Python)
streaming through their ZeroMQ sinks into live sources, compared bit for bit."""
import os
import pathlib
import subprocess
import time

import numpy as np
import pytest

from vexmor.live import open_source

SYSTEM_PYTHON = "/usr/bin/python3"
N = 20000

FLOWGRAPH = r"""
import sys, time
import numpy as np
import pmt
from gnuradio import blocks, gr, zeromq

kind, address, tagged, n = sys.argv[1], sys.argv[2], sys.argv[3] == "1", int(sys.argv[4])
k = np.arange(n)
data = ((k % 997) - 1j * (k % 1009)).astype(np.complex64)
tags = []
if tagged:
    for offset, key, value in ((0, "rx_rate", 2.4e6), (0, "rx_freq", 145.8e6),
                               (n // 2, "rx_freq", 146.0e6)):
        t = gr.tag_t()
        t.offset, t.key, t.value = offset, pmt.intern(key), pmt.from_double(value)
        tags.append(t)
tb = gr.top_block()
src = blocks.vector_source_c(data.tolist(), kind == "pub", 1, tags)
throttle = blocks.throttle(gr.sizeof_gr_complex, 2e6)
sink = (zeromq.pub_sink if kind == "pub" else zeromq.push_sink)(
    gr.sizeof_gr_complex, 1, address, 100, tagged, -1)
tb.connect(src, throttle, sink)
tb.start()
print("started", flush=True)
if kind == "pub":
    sys.stdin.readline()      # until the test has what it needs
    tb.stop()
tb.wait()
time.sleep(1.0)               # let the last messages leave
"""


def reference(n):
    k = np.arange(n)
    return ((k % 997) - 1j * (k % 1009)).astype(np.complex64)


@pytest.fixture(scope="module")
def gnuradio(tmp_path_factory):
    if not os.path.exists(SYSTEM_PYTHON):
        pytest.skip("needs the system Python")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    check = subprocess.run([SYSTEM_PYTHON, "-c", "from gnuradio import zeromq"], env=env,
                           capture_output=True, timeout=60)
    if check.returncode != 0:
        pytest.skip("needs GNU Radio with ZeroMQ (Debian: gnuradio)")
    script = tmp_path_factory.mktemp("gr") / "flowgraph.py"
    script.write_text(FLOWGRAPH)
    return script, env


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(gnuradio, kind, port, tagged):
    script, env = gnuradio
    proc = subprocess.Popen([SYSTEM_PYTHON, str(script), kind, f"tcp://127.0.0.1:{port}",
                             "1" if tagged else "0", str(N)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "started", proc.stderr.read()
    return proc


def collect(src, n, timeout=30):
    parts, total, deadline = [], 0, time.monotonic() + timeout
    while total < n and time.monotonic() < deadline:
        block = src.read(n - total, timeout=0.5)
        parts.append(block.copy())
        total += len(block)
    return np.concatenate(parts)


@pytest.mark.parametrize("tagged", [True, False])
def test_push_sink_samples_arrive_bit_for_bit(gnuradio, tagged):
    port = free_port()
    proc = start(gnuradio, "push", port, tagged)
    try:
        with open_source(f"zmq+pull://127.0.0.1:{port}", fs=None if tagged else 1e6) as src:
            x = collect(src, N)
            events = [(e.kind, e.index, e.value) for e in src.take_events()]
            fs, centre = src.fs, src.centre
    finally:
        proc.communicate(timeout=30)
    np.testing.assert_array_equal(x, reference(N))
    if tagged:
        assert events == [("rate", 0, 2.4e6), ("retune", 0, 145.8e6),
                          ("retune", N // 2, 146.0e6)]
        assert (fs, centre) == (2.4e6, 146.0e6)
    else:
        assert events == [] and fs == 1e6


def test_pub_sink_gives_a_late_subscriber_a_run_with_every_gap_counted(gnuradio):
    port = free_port()
    proc = start(gnuradio, "pub", port, True)
    try:
        with open_source(f"zmq+sub://127.0.0.1:{port}", fs=2.4e6) as src:
            x = collect(src, 4 * N)
            gaps = {e.index: e.value for e in src.take_events() if e.kind == "lost"}
    finally:
        proc.stdin.write("\n")
        proc.stdin.flush()
        proc.communicate(timeout=30)
    # a subscriber joins mid-stream; a publisher that falls behind drops messages, and the
    # offsets in the tag headers say how many items each gap holds
    ref = reference(N)
    item = int(np.flatnonzero(ref == x[0])[0])
    expected = np.empty(len(x), np.complex64)
    for i in range(len(x)):
        item += gaps.get(i, 0)
        expected[i] = ref[item % N]
        item += 1
    np.testing.assert_array_equal(x, expected)
