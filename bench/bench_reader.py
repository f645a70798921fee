"""Reader.read of a 64 MiB ci16 capture into complex64, against numpy.fromfile
plus scaling (both read the same file from the page cache); and one channel of
a two-channel ri16 SigMF recording, against numpy.fromfile plus a strided slice."""
import json
import os
import tempfile

import numpy as np

from common import best_time, report
from vexmor.kymo_reader import Reader

CAPTURE_BYTES = 64 * 2**20


def numpy_read(path):
    return (np.fromfile(path, dtype=np.int16) * np.float32(2.0**-15)).view(np.complex64)


def main():
    n = CAPTURE_BYTES // 4
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.ci16")
        rng.integers(-32768, 32767, 2 * n, dtype=np.int16, endpoint=True).tofile(path)
        with Reader(path, sample_type="ci16") as r:
            out = np.empty(n, np.complex64)

            def ours():
                r.reset()
                return r.read(n)

            def ours_out():
                r.reset()
                return r.read(n, out=out)

            want = numpy_read(path)
            assert np.array_equal(ours(), want) and np.array_equal(ours_out(), want)
            t_new = best_time(ours, repeat=5)
            t_out = best_time(ours_out, repeat=5)
            t_np = best_time(lambda: numpy_read(path), repeat=5)
    gb = CAPTURE_BYTES / 1e9
    print(f"ci16 capture {CAPTURE_BYTES >> 20} MiB -> complex64 (GB/s of capture read)")
    print(f"    Reader.read            {gb / t_new:6.2f} GB/s")
    print(f"    Reader.read(out=)      {gb / t_out:6.2f} GB/s")
    print(f"    numpy.fromfile * scale {gb / t_np:6.2f} GB/s")
    report("Reader.read", n, "Sa", t_new, {"numpy.fromfile + scaling": t_np})
    report("Reader.read(out=)", n, "Sa", t_out, {"numpy.fromfile + scaling": t_np})
    one_channel_of_two()


def one_channel_of_two():
    frames = CAPTURE_BYTES // 4
    rng = np.random.default_rng(6)
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "stereo")
        rng.integers(-32768, 32767, 2 * frames, dtype=np.int16, endpoint=True).tofile(
            base + ".sigmf-data")
        with open(base + ".sigmf-meta", "w") as f:
            json.dump({"global": {"core:datatype": "ri16_le", "core:num_channels": 2}}, f)

        def theirs():
            x = np.fromfile(base + ".sigmf-data", dtype="<i2")[1::2] * np.float32(2.0**-15)
            return x.astype(np.complex64)

        with Reader(base + ".sigmf-data", channel=1) as r:
            out = np.empty(frames, np.complex64)

            def ours():
                r.reset()
                return r.read(frames, out=out)

            assert np.array_equal(ours(), theirs())
            t_new = best_time(ours, repeat=5)
            t_np = best_time(theirs, repeat=5)
    report("Reader.read one channel of two", frames, "Sa", t_new,
           {"numpy.fromfile + strided slice": t_np})


if __name__ == "__main__":
    main()
