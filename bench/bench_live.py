"""Live recording: the SigMF writer's path against numpy, and `vexmor record --format
ci16` from the SoapySDR test device at 20 MS/s against GNU Radio's SoapySDR source
into a file sink: samples lost (the bar: none) and CPU seconds per second of signal.

VEXMOR_BENCH_LIVE_SECONDS sets the recording length (default 10; the bar is 30).
"""
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from common import best_pair, complex_noise, report

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
FS = 20e6
SECONDS = float(os.environ.get("VEXMOR_BENCH_LIVE_SECONDS", "10"))

GR_RECORD = r"""
import sys, time
from gnuradio import blocks, gr, soapy
out, fs, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
tb = gr.top_block()
src = soapy.source("driver=vexmor_test", "fc32", 1, "", "", [""], [""])
src.set_sample_rate(0, fs)
src.set_frequency(0, 100e6)
head = blocks.head(gr.sizeof_gr_complex, int(fs * seconds))
to_short = blocks.complex_to_interleaved_short(False, 32767.0)
sink = blocks.file_sink(gr.sizeof_short, out)
tb.connect(src, head, to_short, sink)
tb.run()
"""


def bench_writer():
    """A second of 20 MS/s written and closed (flushed and synced) against numpy doing the
    same conversion and write in the caller."""
    from vexmor.live.recording import SigmfRecorder, to_wire

    x = complex_noise(1 << 20) * np.float32(0.2)
    blocks = int(FS) // len(x)

    def wire(v):
        return np.clip(np.rint(v.view(np.float32) * np.float32(32768.0)), -32768, 32767)

    assert np.array_equal(to_wire(x, "ci16_le"), wire(x))
    with tempfile.TemporaryDirectory() as d:
        def ours():
            rec = SigmfRecorder(pathlib.Path(d) / "w", FS, 0.0, "ci16", buffer_samples=1 << 26)
            for _ in range(blocks):
                rec.write(x)
            rec.close()
            assert rec.samples_lost == 0

        def peer():
            with open(pathlib.Path(d) / "peer.bin", "wb") as f:
                for _ in range(blocks):
                    wire(x).astype("<i2").tofile(f)
                f.flush()
                os.fsync(f.fileno())

        t_ours, t_peer = best_pair(ours, peer, repeat=3, min_time=0.0)
    report("SigmfRecorder ci16, written and synced", blocks * len(x), "S", t_ours,
           {"numpy convert + tofile + fsync": t_peer})


def cpu_of(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    try:
        proc = subprocess.run(argv, env=env, capture_output=True, text=True,
                              timeout=SECONDS * 10 + 120)
    except subprocess.TimeoutExpired:   # a machine too busy to produce the signal in time
        proc = subprocess.CompletedProcess(argv, 1, "", "timed out: the machine is too busy")
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc, cpu, wall


def bench_record():
    from soapy_device import build_module, isolate

    try:
        folder = build_module()
    except BaseException as e:  # pytest's skip outside pytest
        print(f"record from the test device: skipped ({e})")
        return
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), **isolate(folder))
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / "rec"
        argv = [sys.executable, "-m", "vexmor", "record", "soapy:driver=vexmor_test",
                "--fs", str(FS), "--fc", "100M", "--duration", str(SECONDS), "--format", "ci16",
                "--out", str(out)]
        proc, cpu, wall = cpu_of(argv, env)
        if proc.returncode != 0:
            print(f"record failed: {proc.stderr.strip()}")
            return
        import json

        meta = json.loads(out.with_suffix(".sigmf-meta").read_text())
        written = (out.with_suffix(".sigmf-data")).stat().st_size // 4
        lost = meta["global"]["vexmor:samples_lost"]
        print(f"vexmor record ci16, {FS / 1e6:g} MS/s for {SECONDS:g} s: {written} samples written, "
              f"{lost} lost; {cpu / SECONDS:.2f} CPU s per s of signal")
        gr_env = {k: v for k, v in env.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
        peer_argv = ["/usr/bin/python3", "-c", GR_RECORD, str(pathlib.Path(d) / "gr.bin"),
                     str(FS), str(SECONDS)]
        if os.path.exists("/usr/bin/python3"):
            peer, peer_cpu, _ = cpu_of(peer_argv, gr_env)
            if peer.returncode == 0:
                print(f"    vs GNU Radio soapy.source -> file_sink: {peer_cpu / SECONDS:.2f} CPU s per "
                      f"s   ratio {peer_cpu / cpu:6.2f}x")
            else:
                print(f"    GNU Radio peer not run: {peer.stderr.strip().splitlines()[-1:]}")


def main():
    bench_writer()
    bench_record()


if __name__ == "__main__":
    main()
