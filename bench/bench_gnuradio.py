"""The GNU Radio blocks in flowgraphs: CPU per second of signal and overhead over the library.

`specan_sink` at 10 MS/s and `frame_check` at 100 times the demo's bit rate
(25 Mbit/s), each fed from a vector source through a head block. Printed: the
share of one core a second of signal costs the whole flowgraph (target below
1), and the block's CPU time (the flowgraph's less that of the same source
into a null sink) over the library called directly on the same samples (the
same hops of `Specan.execute`; `check` and `deframe` on the same frames;
target at most 1.10). GNU Radio runs in the Python it is built for
(/usr/bin/python3), in a subprocess; skipped with a note without it.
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


def cpu():
    return time.process_time()


def run_cpu(source, head, block):
    """CPU seconds of source -> head -> block, and of the same into a null sink."""
    from gnuradio import blocks, gr

    times = []
    for sink in (block, blocks.null_sink(head.output_signature().sizeof_stream_item(0))):
        tb = gr.top_block()
        tb.connect(source, head, sink)
        source.rewind()
        head.reset()
        t0 = cpu()
        tb.run()
        times.append(cpu() - t0)
        tb.disconnect_all()
    return times[0], times[0] - times[1]


def specan_figures():
    from gnuradio import blocks, gr

    import vexmor.gnuradio as vg
    from vexmor.analyzer import Specan

    settings = dict(span=4e6, rbw=5e3, navg=4)
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(1 << 20) + 1j * rng.standard_normal(1 << 20)).astype(np.complex64)
    n = int(SPECAN_FS * SPECAN_SECONDS)
    sink = vg.specan_sink(samp_rate=SPECAN_FS, **settings)
    flowgraph, block = run_cpu(blocks.vector_source_c(x, True),
                               blocks.head(gr.sizeof_gr_complex, n), sink)

    ref = Specan(fs=SPECAN_FS, **settings)
    hop = sink.hop
    stream = np.resize(x, n)  # the same samples the vector source repeats
    t0 = cpu()
    for end in range(hop, n + 1, hop):
        ref.execute(stream[end - hop:end])
    direct = cpu() - t0
    return "specan_sink at 10 MS/s", flowgraph / SPECAN_SECONDS, block / direct


def frame_figures():
    from gnuradio import blocks, gr

    import vexmor.gnuradio as vg
    from vexmor.cli import demo

    rng = np.random.default_rng(2026)
    descs = [demo.transfer_frame(rng.integers(0, 2, demo.PAYLOAD_BITS).astype(np.uint8))
             for _ in range(demo.N_FRAMES)]
    frames = [d.bits() for d in descs]
    pattern = np.concatenate(frames)
    n = int(BIT_RATE * FRAME_SECONDS) // pattern.size * pattern.size
    desc_file = pathlib.Path(__file__).resolve().parents[1] / "examples/gnuradio/demo_frame.json"
    check = vg.frame_check(str(desc_file))
    flowgraph, block = run_cpu(blocks.vector_source_b(pattern, True), blocks.head(1, n), check)
    assert check.frames == check.passed == n // descs[0].nbits

    checker = descs[0]
    t0 = cpu()
    for _ in range(n // pattern.size):
        for f in frames:
            checker.check(f)
            checker.deframe(f)
    direct = cpu() - t0
    return "frame_check at 25 Mbit/s", flowgraph / FRAME_SECONDS, block / direct


def inner():
    for title, core_share, overhead in (specan_figures(), frame_figures()):
        print(f"{title}: {core_share:5.2f} of a core per second of signal   "
              f"ratio {CORE_TARGET / core_share:5.2f}x (> 1 meets the bar)")
        print(f"    block CPU over the library called directly: {overhead:5.3f}   "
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
