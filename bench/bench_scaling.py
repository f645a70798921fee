"""How cost grows: throughput against block size and against the parameter
that drives each hot path's cost, and resident memory against parameters.

Each row is our throughput alone (the peers are in the other benchmarks); the
point is the shape: flat rows mean cost linear in the data, falling rows show
where a fixed per-call cost or a cache boundary takes over.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_frame import transfer_frame
from common import best_time, complex_noise
from vexmor.acquire import CarrierAcquisition
from vexmor.analyzer import Specan
from vexmor.filter import FIR
from vexmor.kymo_reader import Reader

BLOCKS = [1 << 10, 1 << 12, 1 << 14, 1 << 16, 1 << 18, 1 << 20]
FS = 2.048e6


def row(label, cells):
    print(f"  {label:26s}" + "".join(f"{c:>14s}" for c in cells))


def msps(n, seconds):
    return f"{n / seconds / 1e6:.1f}"


def block_row(name, make, blocks=BLOCKS):
    """Throughput (M items/s) of make(n)() for each block size n."""
    cells = []
    for n in blocks:
        fn = make(n)
        cells.append(msps(n, best_time(fn, repeat=3, min_time=0.02)))
    row(name, cells)


def specan_tables(x):
    print("Specan.execute (Msample/s), span 200 kHz at 2.048 Msps")
    row("block size", [f"{n >> 10}k" for n in BLOCKS])

    def make(n):
        sa = Specan(fs=FS, span=200e3, rbw=500.0, center=40e3)
        out = np.empty(n, np.float32)
        return lambda: sa.execute(x[:n], out=out)

    block_row("RBW 500 Hz", make)
    rbws = [4000.0, 500.0, 100.0, 20.0]
    row("RBW (nfft)", [f"{r:g}" for r in rbws])
    cells = []
    for rbw in rbws:
        sa = Specan(fs=FS, span=200e3, rbw=rbw, center=40e3)
        out = np.empty(1 << 16, np.float32)
        cells.append(msps(1 << 16, best_time(lambda: sa.execute(x[:1 << 16], out=out),
                                             repeat=3, min_time=0.02)) + f" ({sa.nfft})")
    row("64k blocks", cells)


def fir_tables(x):
    print("FIR.execute, real taps (Msample/s)")
    row("block size", [f"{n >> 10}k" for n in BLOCKS])
    taps = np.random.default_rng(7).standard_normal(64).astype(np.float32) / 64

    def make(n):
        f = FIR(taps)
        out = np.empty(n, np.complex64)
        return lambda: f.execute(x[:n], out=out)

    block_row("64 taps", make)
    counts = [8, 32, 128, 512]
    row("taps", [str(t) for t in counts])
    cells = []
    for t in counts:
        f = FIR(np.ones(t, np.float32) / t)
        out = np.empty(1 << 16, np.complex64)
        cells.append(msps(1 << 16, best_time(lambda: f.execute(x[:1 << 16], out=out),
                                             repeat=3, min_time=0.02)))
    row("64k blocks", cells)


def acquire_tables(x):
    print("CarrierAcquisition.steps (Msample/s), 2.048 Msps, 250 kbaud, sequential on noise")
    blocks = BLOCKS[2:]
    row("block size", [f"{n >> 10}k" for n in blocks])

    def make(n):
        a = CarrierAcquisition(FS, 250e3, resolution_hz=1e3, max_n_blocks=10**9)
        return lambda: a.steps(x[:n])

    block_row("1 kHz bins", make, blocks)
    resolutions = [4e3, 1e3, 250.0]
    row("resolution (nfft)", [f"{r:g}" for r in resolutions])
    cells = []
    for res in resolutions:
        a = CarrierAcquisition(FS, 250e3, resolution_hz=res, max_n_blocks=10**9)
        cells.append(msps(1 << 18, best_time(lambda: a.steps(x[:1 << 18]), repeat=3,
                                             min_time=0.02)) + f" ({a.nfft})")
    row("256k blocks", cells)


def frame_tables():
    print("FrameDesc.check, RS + randomiser (Mbit/s), no errors")
    depths = [1, 2, 5, 8]
    row("RS depth", [str(d) for d in depths])
    cells = []
    for depth in depths:
        d, _ = transfer_frame(depth=depth)
        bits = d.bits()
        cells.append(msps(bits.size, best_time(lambda: d.check(bits), repeat=3, min_time=0.02)))
    row("one frame per call", cells)


def reader_tables(path, n_total):
    print("Reader.read, ci16 from the page cache (Msample/s)")
    row("read size", [f"{n >> 10}k" for n in BLOCKS])
    cells = []
    with Reader(path, sample_type="ci16") as r:
        for n in BLOCKS:
            out = np.empty(n, np.complex64)

            def run():
                r.reset()
                for _ in range(n_total // n):
                    r.read(n, out=out)

            cells.append(msps(n_total, best_time(run, repeat=3, min_time=0.02)))
    row("whole 4 Mi-sample file", cells)


# Run in a fresh interpreter per configuration, so that no freed memory from
# earlier work is reused: the resident growth over making and using `count`
# objects, per object.
RESIDENT_PROBE = """
import os, sys
import numpy as np
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1024
x = np.zeros(1 << 16, np.complex64)
{setup}
make()
before = rss()
keep = [make() for _ in range(8)]
print((rss() - before) / 8)
"""

SPECAN_SETUP = """
from vexmor.analyzer import Specan
def make():
    sa = Specan(fs=2.048e6, span=200e3, rbw={rbw}, navg={navg})
    sa.execute(x)
    return sa
"""

READER_SETUP = """
from vexmor.kymo_reader import Reader
def make():
    r = Reader({path!r}, sample_type="ci16")
    r.read({n})
    return r
"""


def resident(setup):
    probe = RESIDENT_PROBE.format(setup=setup)
    done = subprocess.run([sys.executable, "-c", probe], check=True, capture_output=True,
                          text=True)
    return f"{float(done.stdout):.0f}"


def memory_tables(path):
    print("Resident memory per object (KiB)")
    rbws = [4000.0, 500.0, 100.0, 20.0]
    row("Specan RBW, span 200 kHz", [f"{r:g}" for r in rbws])
    for navg in (1, 8):
        row(f"navg {navg}", [resident(SPECAN_SETUP.format(rbw=r, navg=navg)) for r in rbws])
    reads = [1 << 10, 1 << 16, 1 << 20]
    row("Reader, samples per read", [f"{n >> 10}k" for n in reads])
    row("ci16", [resident(READER_SETUP.format(path=path, n=n)) for n in reads])


def main():
    x = complex_noise(BLOCKS[-1], seed=4)
    specan_tables(x)
    fir_tables(x)
    acquire_tables(x)
    frame_tables()
    n_total = 1 << 22
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.ci16")
        np.random.default_rng(5).integers(-32768, 32767, 2 * n_total, dtype=np.int16).tofile(path)
        reader_tables(path, n_total)
        memory_tables(path)


if __name__ == "__main__":
    main()
