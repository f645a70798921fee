"""Python-surface fuzz target (atheris): the library as a Python caller meets it.

Three parts, chosen by the first byte of each input:
- Reader: a valid BLUE (attached or detached), SigMF, raw-with-sidecar or CSV
  seed capture is built, then mutated by a short recipe the input spells out
  (byte flips and sets, header doubles set to 0, -1, 1e300, inf or NaN,
  inserts, truncations), or the input's bytes are taken as the file itself.
  The Reader opened on it is read, sought, followed (with 1 ms budgets) and
  has every property and both dictionaries read.
- set_state: an object of each stateful type is run a little, its state blob
  mutated the same way (or replaced by the input's bytes) and handed back.
- the tag header of GNU Radio's ZeroMQ messages, as a live source parses it.
- frame description files (vexmor.gnuradio.framefile): a valid description
  with values swapped for odd ones, its text mutated (including deep
  nesting), or the input's bytes as the file; FrameFileError is the only
  refusal.

Anything but the documented refusals (ValueError, and the numpy dimension
error of a negative count) is a finding, and so is a broken invariant: a read
longer than asked for, a seek that does not land, or a capture whose reads
from the start do not add up to num_samples.

Run: python fuzz_python_surface.py [libFuzzer flags] [corpus dir]. With
VEXMOR_FUZZ_PATH set, vexmor is imported from there (for example the
sanitizer build's build/asan/pkg, run with its runtime preloaded).
"""
import copy
import json
import os
import struct
import sys
import tempfile

if os.environ.get("VEXMOR_FUZZ_PATH"):
    sys.path.insert(0, os.environ["VEXMOR_FUZZ_PATH"])
else:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import atheris  # noqa: E402
import numpy as np  # noqa: E402

from vexmor.acquire import CarrierAcquisition  # noqa: E402
from vexmor.analyzer import Specan  # noqa: E402
from vexmor.autogain import AutoGain  # noqa: E402
from vexmor.delay import DelayCf64  # noqa: E402
from vexmor.filter import FIR, MovingAverage  # noqa: E402
from vexmor.kymo import PN, Gold, _SynthEngine  # noqa: E402
from vexmor.kymo_reader import Reader  # noqa: E402

with atheris.instrument_imports(include=["vexmor.gnuradio.framefile"]):
    from vexmor.gnuradio.framefile import FrameFileError, load_description  # noqa: E402

# Captures are written here; libFuzzer ends the process without running
# atexit handlers, so `make run` names a directory it removes afterwards.
DIR = os.environ.get("VEXMOR_FUZZ_TMP") or tempfile.mkdtemp(
    prefix="vx_pyfuzz_", dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
os.makedirs(DIR, exist_ok=True)
STYPES = ["auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16", "i8"]
SPECIAL = [0.0, -1.0, 1.0, 0.5, 1e300, -1e300, float("inf"), float("-inf"), float("nan"),
           2.0**63, 2.0**64, 511.0, 513.0, 1e-300]


# ---------------------------------------------------------------- seeds

def ext_record(tag, code, payload):
    tag = tag.encode()
    lkey = 8 + len(payload) + len(tag)
    lkey += -lkey % 8
    rec = struct.pack("<ihB", lkey, lkey - len(payload), len(tag)) + code.encode() + payload + tag
    return rec + b"\0" * (lkey - len(rec))


def blue_seed(detached):
    payload = np.arange(-64, 64, dtype="<i2").tobytes()
    ext = ext_record("RF_FREQ", "D", struct.pack("<d", 1e9)) + \
        ext_record("GAINS", "L", struct.pack("<3i", 1, 2, 3)) + ext_record("NOTE", "A", b"hello")
    h = bytearray(512)
    h[0:12] = b"BLUEEEEIEEEI"
    ext_start = 1 if detached else (512 + len(payload) + 511) // 512
    struct.pack_into("<5i", h, 12, 1 if detached else 0, 0, 0, ext_start, len(ext))
    struct.pack_into("<2d", h, 32, 0.0 if detached else 512.0, float(len(payload)))
    struct.pack_into("<i", h, 48, 1000)
    h[52:54] = b"CI"
    struct.pack_into("<d", h, 56, 631152000.0 + 1.5)
    kw = b"FREQ=1.2e9\0NAME=demo\0=x\0EMPTY="
    struct.pack_into("<i", h, 160, len(kw))
    h[164:164 + len(kw)] = kw
    struct.pack_into("<2di", h, 256, 0.0, 1 / 2.4e6, 1)
    if detached:
        return bytes(h) + ext, payload
    body = bytes(h) + payload
    return body + b"\0" * (ext_start * 512 - len(body)) + ext, None


SIGMF_META = (b'{"global": {"core:datatype": "ci16_le", "core:sample_rate": 2.4e6}, '
              b'"captures": [{"core:sample_start": 0, "core:frequency": 1e9, '
              b'"core:datetime": "2024-01-02T03:04:05.5+01:00"}], "annotations": []}')
CSV_TEXT = b"i,q\n0.5,-0.25\n1e-1,2\n\n  3 ,\t4\n-1,1\n"


class Mutator:
    """Applies a recipe of up to 8 edits drawn from the input to a seed."""

    def __init__(self, fdp):
        self.fdp = fdp

    @atheris.instrument_func
    def __call__(self, data, doubles=()):
        fdp = self.fdp
        b = bytearray(data)
        for _ in range(fdp.ConsumeIntInRange(0, 8)):
            op = fdp.ConsumeIntInRange(0, 5)
            at = fdp.ConsumeIntInRange(0, max(len(b), 1) - 1) if b else 0
            if op == 0 and b:
                b[at] ^= 1 << fdp.ConsumeIntInRange(0, 7)
            elif op == 1 and b:
                b[at] = fdp.ConsumeIntInRange(0, 255)
            elif op == 2 and doubles:  # a header double set to a special value
                off = doubles[fdp.ConsumeIntInRange(0, len(doubles) - 1)]
                if off + 8 <= len(b):
                    b[off:off + 8] = struct.pack("<d", SPECIAL[fdp.ConsumeIntInRange(
                        0, len(SPECIAL) - 1)])
            elif op == 3:
                b[at:at] = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 16))
            elif op == 4:
                del b[fdp.ConsumeIntInRange(0, len(b)):]
            elif op == 5 and len(b) >= at + 4:  # a 32-bit field set to an extreme
                b[at:at + 4] = struct.pack("<I", [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                                  512, 8][fdp.ConsumeIntInRange(0, 6)])
        return bytes(b)


def put(name, data):
    path = os.path.join(DIR, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def clear():
    for name in os.listdir(DIR):
        os.unlink(os.path.join(DIR, name))


BLUE_DOUBLES = (32, 40, 56, 264)


@atheris.instrument_func
def build_capture(fdp):
    """Writes one capture into DIR; returns the path to open."""
    mutate = Mutator(fdp)
    kind = fdp.ConsumeIntInRange(0, 6)
    if kind == 0:
        body, _ = blue_seed(False)
        return put("cap.blue", mutate(body, BLUE_DOUBLES))
    if kind == 1:
        head, payload = blue_seed(True)
        put("cap.det", mutate(payload))
        hdr = put("cap.hdr" if fdp.ConsumeBool() else "cap.prm", mutate(head, BLUE_DOUBLES))
        return os.path.join(DIR, "cap.det") if fdp.ConsumeBool() else hdr
    if kind == 2:
        put("rec.sigmf-meta", mutate(SIGMF_META))
        data = put("rec.sigmf-data", mutate(np.arange(-40, 40, dtype="<i2").tobytes()))
        return data if fdp.ConsumeBool() else os.path.join(DIR, "rec.sigmf-meta")
    if kind == 3:
        put("cap.raw.sigmf-meta", mutate(SIGMF_META))
        return put("cap.raw", mutate(np.arange(-40, 40, dtype="<i2").tobytes()))
    if kind == 4:
        return put("rows.csv" if fdp.ConsumeBool() else "rows.txt", mutate(CSV_TEXT))
    # the input's bytes as the whole file, under a name chosen by it
    name = ["x.raw", "x.csv", "x.blue", "x.det", "x.sigmf-data", "x.sigmf-meta"][
        fdp.ConsumeIntInRange(0, 5)]
    if name in ("x.det", "x.sigmf-data", "x.sigmf-meta"):
        other = {"x.det": "x.hdr", "x.sigmf-data": "x.sigmf-meta",
                 "x.sigmf-meta": "x.sigmf-data"}[name]
        put(other, fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 2048)))
    return put(name, fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4096)))


# ---------------------------------------------------------------- Reader

PROPS = ("follow_timeout_ms", "follow_grace_ms", "ending", "file_type", "sample_type", "mode",
         "endian", "fs", "fc", "fs_source", "t0", "t0_source", "num_samples", "fc_source",
         "trailing_bytes", "position")


@atheris.instrument_func
def check_read(r, count, out=None):
    block = r.read(count) if out is None else r.read(count, out=out)
    assert block.dtype == np.complex64 and len(block) <= max(count, 0), (count, len(block))
    return block


@atheris.instrument_func
def fuzz_reader(fdp):
    clear()
    path = build_capture(fdp)
    stype = STYPES[fdp.ConsumeIntInRange(0, len(STYPES) - 1)]
    endian = "be" if fdp.ConsumeBool() else "le"
    try:
        r = Reader(path, sample_type=stype, endian=endian)
    except ValueError:
        return
    with r:
        for p in PROPS:
            getattr(r, p)
        try:
            r.keywords
        except UnicodeDecodeError:  # documented: keyword text that is not UTF-8
            pass
        r.header
        # Reads from the start add up to num_samples (nothing appends here).
        total = 0
        while True:
            block = check_read(r, fdp.ConsumeIntInRange(1, 300) if fdp.remaining_bytes()
                               else 4096)
            if len(block) == 0:
                break
            total += len(block)
            assert np.all(np.isfinite(block)) or r.sample_type in ("cf32", "cf64", "f32", "f64")
        assert total == r.num_samples, (total, r.num_samples, r.file_type)
        assert r.position == total and len(r.read(10)) == 0
        for _ in range(fdp.ConsumeIntInRange(0, 6)):
            op = fdp.ConsumeIntInRange(0, 4)
            if op == 0:
                index = fdp.ConsumeIntInRange(-2, r.num_samples + 2) if fdp.ConsumeBool() \
                    else fdp.ConsumeInt(8)
                before = r.position
                try:
                    r.seek(index)
                    assert r.position == index and index >= 0, index
                    # a live BLUE capture (data_size 0) seeks within what is on disk
                    live = r.file_type == "blue" and r.num_samples == 0
                    assert live or index <= r.num_samples, (index, r.num_samples)
                except ValueError:
                    assert r.position == before
            elif op == 1:
                seconds = fdp.ConsumeRegularFloat() if fdp.ConsumeBool() else \
                    SPECIAL[fdp.ConsumeIntInRange(0, len(SPECIAL) - 1)]
                try:
                    r.seek_time(seconds)
                except ValueError:
                    pass
            elif op == 2:
                count = fdp.ConsumeIntInRange(-1, 600)
                try:
                    if fdp.ConsumeBool():
                        out = np.empty(fdp.ConsumeIntInRange(0, 700), np.complex64)
                        check_read(r, count, out)
                    else:
                        check_read(r, count)
                except ValueError:  # a negative count, an out too small
                    pass
            elif op == 3:
                r.follow_timeout_ms = 1
                r.follow_grace_ms = 1
                count = fdp.ConsumeIntInRange(0, 300)
                block = r.read_follow(count)
                assert len(block) <= count
                if len(block):
                    assert r.ending == "none"
                elif count:
                    assert r.ending in ("eof", "timeout", "interrupted"), r.ending
            else:
                r.reset()
                assert r.position == 0


# ---------------------------------------------------------------- set_state

def make_objects():
    x = (np.exp(1j * np.linspace(0, 40, 3000)) * 0.5).astype(np.complex64)
    return [
        (lambda: Specan(fs=2.048e6, span=200e3, rbw=600.0), lambda o: o.execute(x)),
        (lambda: Specan(fs=1.024e6, span=200e3, rbw=2e3, navg=2, window="hann"),
         lambda o: o.execute(x)),
        (lambda: Specan(fs=2.56e6, span=200e3, rbw=1e3), lambda o: o.execute(x)),
        (lambda: CarrierAcquisition(1e6, 1e5), lambda o: o.steps(x)),
        (lambda: AutoGain(), lambda o: o.steps(x)),
        (lambda: DelayCf64(17), lambda o: [o.push(complex(v)) for v in x[:40]]),
        (lambda: FIR(np.array([0.25, 0.5, 0.25], np.float32)), lambda o: o.execute(x)),
        (lambda: FIR(np.array([0.5, 0.25j, 0.1], np.complex64)), lambda o: o.execute(x)),
        (lambda: MovingAverage(9), lambda o: o.steps(x)),
        (lambda: PN(poly=0, seed=1, length=23), lambda o: o.generate(100)),
        (lambda: PN(poly=0x60, seed=5, length=7, lfsr="fibonacci"), lambda o: o.generate(100)),
        (lambda: Gold(), lambda o: o.generate(100)),
        (lambda: _SynthEngine(type="qpsk", snr=20.0, sps=4), lambda o: o.steps(200)),
        (lambda: _SynthEngine(type="chirp", fs=1e3, f_end=100.0), lambda o: o.steps(50)),
        (lambda: _SynthEngine(type="noise", seed=3), lambda o: o.steps(50)),
    ]


OBJECTS = make_objects()


@atheris.instrument_func
def fuzz_state(fdp):
    make, run = OBJECTS[fdp.ConsumeIntInRange(0, len(OBJECTS) - 1)]
    obj = make()
    with obj:
        run(obj)
        blob = obj.get_state()
        assert len(blob) == obj.state_bytes()
        if fdp.ConsumeIntInRange(0, 7) == 0:
            blob = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 20000))
        else:
            blob = Mutator(fdp)(blob)
        try:
            obj.set_state(blob)
        except ValueError:
            # refused: the object is as it was and still works
            run(obj)
            return
        for _ in range(2):
            run(obj)
        again = obj.get_state()
        assert len(again) == obj.state_bytes()
        obj.set_state(again)
        obj.reset()
        run(obj)


def fuzz_tag_header(fdp):
    """GNU Radio's ZeroMQ tag header as a live source parses it: PmtError or a sound result."""
    from vexmor.live.gr_zmq import PmtError, parse_tag_header

    if fdp.ConsumeBool():
        msg = fdp.ConsumeBytes(fdp.remaining_bytes())
    else:
        key = b"rx_freq"
        tag = (struct.pack("<Q", 5) + b"\x02" + struct.pack(">H", len(key)) + key
               + b"\x04" + struct.pack(">d", 1e8) + b"\x01")
        msg = bytearray(struct.pack("<HBQQ", 0x5FF0, 1, 0, 1) + tag + bytes(16))
        for _ in range(fdp.ConsumeIntInRange(0, 8)):
            if not msg:
                break
            msg[fdp.ConsumeIntInRange(0, len(msg) - 1)] = fdp.ConsumeInt(1) & 0xFF
        msg = bytes(msg)
    try:
        offset, tags, start = parse_tag_header(msg)
    except PmtError:
        return
    assert 0 <= start <= len(msg) and isinstance(offset, int)
    assert all(isinstance(at, int) for at, _, _ in tags)


# ---------------------------------------------------------------- frame files

FRAME_SEEDS = [
    {"preamble": [], "sync": [], "payload": [],
     "append": [{"op": "add_hex", "name": "asm", "hex": "1ACFFC1D"},
                {"op": "add_field", "lit": 1768},
                {"op": "name_field", "index": 1, "name": "data"},
                {"op": "add_derived", "name": "crc", "bits": 16},
                {"op": "add_derived", "name": "check", "bits": 256},
                {"op": "add_stage_over", "kind": "crc16", "first": "data", "last": "crc"},
                {"op": "add_stage_over", "kind": "rs", "first": "data", "last": "check",
                 "depth": 1},
                {"op": "add_stage_over", "kind": "randomise", "first": "data",
                 "last": "check"}]},
    {"sync": "1111100110101", "payload": 16, "crc": "crc16"},
    {"preamble": [1, 0, 1, 0], "sync": "1011", "payload": [0, 1, 1],
     "append": [{"op": "add_value", "name": "n", "value": 5, "bits": 8},
                {"op": "add_stage", "kind": "randomise", "first_field": 2, "n_fields": 2},
                {"op": "add_field", "lit": "0101"}]},
]
ODD_VALUES = [None, True, False, 0, -1, 1, 2, 7, 2**31, 2**63, 2**64, 10**30, -(10**30), 0.5,
              -0.0, 1e300, float("inf"), float("-inf"), float("nan"), "", "x", "crc16", "rs",
              "0" * 40, "\ud800", [], [0, 1], [[0, 1]], [2], {}, {"op": "add_field"},
              {"op": "add_stage_over"}, "add_field", "append", "__class__"]


@atheris.instrument_func
def swap_values(fdp, node):
    """The document with up to 6 of its values (or keys) replaced by odd ones."""
    for _ in range(fdp.ConsumeIntInRange(0, 6)):
        path, here = [], node
        while isinstance(here, (dict, list)) and here and fdp.ConsumeBool():
            key = (list(here)[fdp.ConsumeIntInRange(0, len(here) - 1)] if isinstance(here, dict)
                   else fdp.ConsumeIntInRange(0, len(here) - 1))
            path.append((here, key))
            here = here[key]
        value = copy.deepcopy(ODD_VALUES[fdp.ConsumeIntInRange(0, len(ODD_VALUES) - 1)])
        if not path:
            if isinstance(node, dict) and fdp.ConsumeBool():   # a key of the document
                node[fdp.PickValueInList(["preamble", "sync", "payload", "crc", "append",
                                          "sync_nbits", "payload_kind", "x", ""])] = value
            continue
        parent, key = path[-1]
        if isinstance(parent, dict) and fdp.ConsumeIntInRange(0, 3) == 0:
            del parent[key]
        else:
            parent[key] = value
    return node


@atheris.instrument_func
def fuzz_frame_file(fdp):
    """A frame description file: FrameFileError or a built description, nothing else."""
    how = fdp.ConsumeIntInRange(0, 3)
    if how == 0:
        text = fdp.ConsumeBytes(fdp.ConsumeIntInRange(0, 4096))
    else:
        seed = copy.deepcopy(FRAME_SEEDS[fdp.ConsumeIntInRange(0, len(FRAME_SEEDS) - 1)])
        text = json.dumps(swap_values(fdp, seed)).encode()
        if how == 2:
            text = Mutator(fdp)(text)
        elif how == 3:      # nesting deeper than a parser's stack
            at = fdp.ConsumeIntInRange(0, len(text))
            text = text[:at] + b"[" * fdp.ConsumeIntInRange(1, 200000) + text[at:]
    clear()
    try:
        desc = load_description(put("frame.json", text))
    except FrameFileError:
        return
    assert desc.nbits > 0


def TestOneInput(data):
    fdp = atheris.FuzzedDataProvider(data)
    choice = fdp.ConsumeIntInRange(0, 5)
    if choice == 5:
        fuzz_frame_file(fdp)
    elif choice == 4:
        fuzz_tag_header(fdp)
    elif choice % 2:
        fuzz_reader(fdp)
    else:
        fuzz_state(fdp)


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
