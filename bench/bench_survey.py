"""Survey throughput: 2 local workers against 1 on an archive of 200 small
captures and on one of 2 large captures, the cost per capture beyond its bytes,
and the per-byte cost against a plain numpy + scipy.signal.welch pass.

Runs are interleaved (1 worker, 2 workers, 1, 2, ...) and the best of each is
kept, since the machine may be shared; the load average is printed before and
after, and the ceiling line says how much more two independent processes of
plain NumPy work get done than one, on this machine at that moment: on a busy
machine no survey can scale past it. The last lines project a 10 TB archive on a 100-worker cluster from the
measured per-byte cost.
"""
import json
import os
import tempfile
import time

import numpy as np

from common import complex_noise
from vexmor.survey import survey

SMALL = (200, 1 << 15)  # captures, samples each (256 KiB of cf32)
LARGE = (2, 1 << 23)  # 64 MiB each, split into ranges of CHUNK samples
CHUNK = 1 << 21
TINY = (200, 2048)  # one analyzer frame each: the cost is almost all overhead
ROUNDS = 3


def _archive(folder, count, samples, rate=1e6):
    os.makedirs(folder)
    x = complex_noise(samples) * np.float32(0.01)
    x += (0.1 * np.exp(2j * np.pi * 0.1 * np.arange(samples))).astype(np.complex64)
    meta = json.dumps({"global": {"core:datatype": "cf32_le", "core:sample_rate": rate,
                                  "core:version": "1.0.0"}, "captures": [], "annotations": []})
    for i in range(count):
        base = os.path.join(folder, f"c{i:04d}")
        x.tofile(base + ".sigmf-data")
        with open(base + ".sigmf-meta", "w") as f:
            f.write(meta)
    return count * samples * 8


def _timed(folder, workers):
    start = time.perf_counter()
    rows = survey([folder], workers=workers, chunk_samples=CHUNK)
    assert all(r["error"] is None for r in rows)
    return time.perf_counter() - start, rows


SPIN = ("import numpy as np, time\n"
        "x = (np.ones(1 << 16) + 0j)\n"
        "for _ in range(1500): np.fft.fft(x)\n")


def _spin(copies):
    import subprocess
    import sys

    start = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(copies)]
    for p in procs:
        p.wait()
    return time.perf_counter() - start


def _machine_ceiling():
    """Work of 2 independent processes over 1 in the same time, right now."""
    one = two = float("inf")
    for _ in range(ROUNDS):
        one, two = min(one, _spin(1)), min(two, _spin(2))
    return 2 * one / two


def _best_pair(folder):
    """Best time of 1 and of 2 workers, interleaved; both give the same table."""
    one, two = float("inf"), float("inf")
    for _ in range(ROUNDS):
        t1, rows1 = _timed(folder, 1)
        t2, rows2 = _timed(folder, 2)
        assert rows1 == rows2
        one, two = min(one, t1), min(two, t2)
    return one, two


def _welch_seconds(folder):
    """numpy.fromfile + scipy.signal.welch (Kaiser, 1024-sample segments) per file."""
    from scipy.signal import welch

    start = time.perf_counter()
    for name in sorted(os.listdir(folder)):
        if name.endswith(".sigmf-data"):
            x = np.fromfile(os.path.join(folder, name), np.complex64)
            welch(x, fs=1e6, window=("kaiser", 10.6), nperseg=1024, noverlap=0, nfft=2048,
                  return_onesided=False)
    return time.perf_counter() - start


def main():
    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"ceiling: 2 processes of plain NumPy FFTs do {_machine_ceiling():.2f}x the work of 1")
    with tempfile.TemporaryDirectory() as tmp:
        small, large, tiny = (os.path.join(tmp, d) for d in ("small", "large", "tiny"))
        small_bytes = _archive(small, *SMALL)
        large_bytes = _archive(large, *LARGE)
        tiny_bytes = _archive(tiny, *TINY)
        for name, folder, nbytes in (("200 small", small, small_bytes),
                                     ("2 large", large, large_bytes)):
            one, two = _best_pair(folder)
            print(f"{name:10s} captures, {nbytes / 2**20:6.0f} MiB: 1 worker "
                  f"{nbytes / one / 1e6:6.1f} MB/s, 2 workers {nbytes / two / 1e6:6.1f} MB/s"
                  f"   ratio {one / two:5.2f}x")
            if name == "2 large":
                per_byte = one / nbytes
        welch_s = _welch_seconds(large)
        print(f"per-byte cost, 1 worker: {per_byte * 1e9:.2f} ns/B; vs numpy+scipy welch "
              f"in one process {welch_s / large_bytes * 1e9:.2f} ns/B   "
              f"ratio {welch_s / (per_byte * large_bytes):5.2f}x")
        start_up, _ = _timed(os.path.join(tiny, "c0000.sigmf-data"), 1)
        all_tiny = min(_timed(tiny, 1)[0] for _ in range(ROUNDS))
        overhead = (all_tiny - start_up - per_byte * tiny_bytes) / (TINY[0] - 1)
        print(f"per-capture overhead beyond its bytes (1 worker, {TINY[0]} captures of "
              f"{TINY[1]} samples): {overhead * 1e3:.1f} ms; pool start {start_up:.2f} s")
    tb, cluster = 10e12, 100
    hours = per_byte * tb / cluster / 3600
    print(f"10 TB on {cluster} workers at this per-byte cost: {hours:.1f} h of compute "
          f"({tb / (hours * 3600) / 1e9:.1f} GB/s aggregate read needed to keep them busy)")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
