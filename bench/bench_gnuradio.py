"""The GNU Radio blocks in flowgraphs: CPU per second of signal and overhead over the library.

`specan_sink` at 10 MS/s and `frame_check` at 100 times the demo's bit rate
(25 Mbit/s), each fed from a vector source through a head block. Printed: the
share of one core a second of signal costs the whole flowgraph (target below
1), and the CPU time of the block's own thread (scheduler, Python gateway,
work() and the messages it posts; up to its last work() call) over the library
called directly on the same samples (the same hops of `Specan.execute`; `check`
and `deframe` on each frame of the same stream; target at most 1.10). `frame_check` is
measured with its PDUs taken by a `message_debug`, and with nothing connected,
where it only counts frames (so against `check` alone). The flowgraph and the
direct calls are run in turn, ROUNDS times, each with new blocks; printed are
the medians and, for the overhead, its range. GNU Radio runs in the Python it
is built for (/usr/bin/python3), in a subprocess; skipped with a note without it.
"""
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

SYSTEM_PYTHON = "/usr/bin/python3"
SPECAN_FS = 10e6
SPECAN_SECONDS = 3.0
BIT_RATE = 100 * 2 * 125e3     # the demo: 125 kbaud QPSK
FRAME_SECONDS = 2.0
CORE_TARGET, OVERHEAD_TARGET = 1.0, 1.10
ROUNDS = 5


def cpu():
    return time.process_time()


def thread_cpu_of(block):
    """Notes the CPU time of the block's thread after each work() call: [seconds]."""
    seen = [0.0]
    work = block.work

    def timed(input_items, output_items):
        produced = work(input_items, output_items)
        seen[0] = time.thread_time()
        return produced

    block.work = timed
    return seen


def flowgraph_cpu(source, n, sink, port=None):
    """CPU seconds of source -> head(n) -> sink (all threads, and the sink's own thread),
    with a message_debug storing what ``sink`` publishes on ``port`` when given."""
    from gnuradio import blocks, gr

    tb = gr.top_block()
    tb.connect(source, blocks.head(source.output_signature().sizeof_stream_item(0), n), sink)
    if port is not None:
        tb.msg_connect(sink, port, blocks.message_debug(), "store")
    sink_cpu = thread_cpu_of(sink)
    t0 = cpu()
    tb.run()
    return cpu() - t0, sink_cpu[0]


def rounds(seconds, make_source, n, make_block, direct, port=None):
    """(share of a core per second of signal, median overhead, lowest, highest)."""
    flowgraph, overhead = [], []
    for _ in range(ROUNDS):
        whole, block = flowgraph_cpu(make_source(), n, make_block(), port)
        t0 = cpu()
        direct()
        flowgraph.append(whole)
        overhead.append(block / (cpu() - t0))
    return np.median(flowgraph) / seconds, np.median(overhead), min(overhead), max(overhead)


def specan_figures():
    from gnuradio import blocks

    import vexmor.gnuradio as vg
    from vexmor.analyzer import Specan

    settings = dict(span=4e6, rbw=5e3, navg=4)
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(1 << 20) + 1j * rng.standard_normal(1 << 20)).astype(np.complex64)
    n = int(SPECAN_FS * SPECAN_SECONDS)
    stream = np.resize(x, n)  # the same samples the vector source repeats
    hop = vg.specan_sink(samp_rate=SPECAN_FS, **settings).hop

    def direct():
        ref = Specan(fs=SPECAN_FS, **settings)
        for end in range(hop, n + 1, hop):
            ref.execute(stream[end - hop:end])

    return [("specan_sink at 10 MS/s", *rounds(
        SPECAN_SECONDS, lambda: blocks.vector_source_c(x, True), n,
        lambda: vg.specan_sink(samp_rate=SPECAN_FS, **settings), direct))]


def frame_figures():
    from gnuradio import blocks

    import vexmor.gnuradio as vg
    from vexmor.cli import demo

    rng = np.random.default_rng(2026)
    descs = [demo.transfer_frame(rng.integers(0, 2, demo.PAYLOAD_BITS).astype(np.uint8))
             for _ in range(demo.N_FRAMES)]
    pattern = np.concatenate([d.bits() for d in descs])
    n = int(BIT_RATE * FRAME_SECONDS) // pattern.size * pattern.size
    desc_file = pathlib.Path(__file__).resolve().parents[1] / "examples/gnuradio/demo_frame.json"
    checker = descs[0]

    def make_check():
        check = vg.frame_check(str(desc_file))
        made.append(check)
        return check

    stream = np.resize(pattern, n)  # the bits the vector source repeats, frame after frame
    nbits = checker.nbits

    def direct(deframe):
        for start in range(0, n, nbits):
            f = stream[start:start + nbits]
            checker.check(f)
            if deframe:
                checker.deframe(f)

    figures = []
    for title, port, deframe in (("PDUs taken by a message_debug", "pdus", True),
                                 ("nothing connected (against check alone)", None, False)):
        made = []
        figures.append((f"frame_check at 25 Mbit/s, {title}", *rounds(
            FRAME_SECONDS, lambda: blocks.vector_source_b(pattern, True), n, make_check,
            lambda: direct(deframe), port)))
        assert all(c.frames == c.passed == n // nbits for c in made)
    return figures


def inner():
    for title, core_share, overhead, low, high in specan_figures() + frame_figures():
        print(f"{title}: {core_share:5.2f} of a core per second of signal   "
              f"ratio {CORE_TARGET / core_share:5.2f}x (> 1 meets the bar)")
        print(f"    block CPU over the library called directly: {overhead:5.3f} "
              f"({low:.3f} .. {high:.3f} over {ROUNDS} rounds)   "
              f"ratio {OVERHEAD_TARGET / overhead:5.2f}x (> 1 meets the bar)")


def main():
    probe = subprocess.run([SYSTEM_PYTHON, "-c", "import gnuradio.gr"], capture_output=True)
    if probe.returncode != 0:
        print("skipped: GNU Radio is not installed for /usr/bin/python3")
        return
    pkg = pathlib.Path(__import__("vexmor").__file__).resolve().parents[1]
    subprocess.run([SYSTEM_PYTHON, __file__, "--inner"], check=True,
                   env=dict(os.environ, PYTHONPATH=str(pkg)))


if __name__ == "__main__":
    inner() if sys.argv[1:] == ["--inner"] else main()
