"""The GNU Radio blocks in real flowgraphs, against the library called directly.

GNU Radio comes from Debian's packages and runs in the Python it is built for
(/usr/bin/python3), which imports this build of vexmor through PYTHONPATH. Each
flowgraph runs in a subprocess; the reference results come from vexmor's own
types called here on the same samples.
"""
import importlib.machinery
import importlib.util
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vexmor
from vexmor.cli import demo
from vexmor.acquire import CarrierAcquisition
from vexmor.analyzer import Specan

SYSTEM_PYTHON = "/usr/bin/python3"
HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
PKG = pathlib.Path(vexmor.__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples" / "gnuradio"
DEMO_FRAME = EXAMPLES / "demo_frame.json"
CHECK_FIELDS = ("passed", "stages", "checked", "units", "ok", "corrected", "symbols")


def _gnuradio_python():
    """Why the GNU Radio flowgraphs cannot run here, or None when they can."""
    if not os.access(SYSTEM_PYTHON, os.X_OK):
        return f"no {SYSTEM_PYTHON} (GNU Radio's Python)"
    probe = ("import importlib.machinery, gnuradio.gr; "
             "print(importlib.machinery.EXTENSION_SUFFIXES[0])")
    proc = subprocess.run([SYSTEM_PYTHON, "-c", probe], capture_output=True, text=True,
                          timeout=60, env=_env())
    if proc.returncode != 0:
        return "GNU Radio is not installed (Debian package gnuradio: tools/debian-packages, test)"
    theirs, ours = proc.stdout.strip(), importlib.machinery.EXTENSION_SUFFIXES[0]
    if theirs != ours:
        return (f"GNU Radio's Python loads extensions '{theirs}', this build made '{ours}': "
                "build vexmor with the Python GNU Radio is built for")
    return None


def _env():
    # the same vexmor as this test (the sanitizer build under `make sanitize`, whose
    # LD_PRELOAD and ASAN_OPTIONS the subprocess inherits)
    return dict(os.environ, PYTHONPATH=str(PKG))


WHY_NOT = _gnuradio_python()
gnuradio_only = pytest.mark.skipif(WHY_NOT is not None, reason=WHY_NOT or "")


def run_flowgraph(tmp_path, scenario, data, settings):
    src, dst = tmp_path / f"{scenario}-in.npz", tmp_path / f"{scenario}-out.npz"
    np.savez(src, data=data, settings=json.dumps(settings))
    proc = subprocess.run([SYSTEM_PYTHON, str(HERE / "gnuradio_flowgraphs.py"), scenario,
                           str(src), str(dst)], env=_env(), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    with np.load(dst) as f:
        return {k: f[k] for k in f.files}


# -- spectrum ----------------------------------------------------------------------------

def tone_and_noise(n, fs, hz, level_db, seed=1):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    tone = 10 ** (level_db / 20) * np.exp(2j * np.pi * hz / fs * t)
    noise = 1e-3 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return (tone + noise).astype(np.complex64)


@gnuradio_only
@pytest.mark.parametrize("settings", [
    dict(samp_rate=1e6, span=200e3, rbw=1e3, center=50e3, navg=2, frame_rate=40.0),
    dict(samp_rate=1e6, span=500e3, rbw=5e3, src_center=433.92e6, center=433.95e6,
         window="hann", offset_db=-3.0, frame_rate=1000.0),
])
def test_specan_sink_frames_equal_the_analyzer_on_the_same_hops(tmp_path, settings):
    fs = settings["samp_rate"]
    tone_hz = 62.5e3
    x = tone_and_noise(300_000, fs, tone_hz, -6.0)
    got = run_flowgraph(tmp_path, "specan", x, settings)

    hop = int(got["hop"])
    kw = {k: v for k, v in settings.items() if k not in ("samp_rate", "frame_rate")}
    ref = Specan(fs=fs, **kw)
    want, ends = [], []
    for end in range(hop, len(x) + 1, hop):
        frame = ref.execute(x[end - hop:end])
        if frame is not None:
            want.append(frame)
            ends.append(end)
    assert len(want) >= 5 and hop >= fs / settings["frame_rate"] - 1
    np.testing.assert_array_equal(got["levels"], np.array(want))
    np.testing.assert_array_equal(got["samples"], ends)
    np.testing.assert_array_equal(got["numbers"], np.arange(len(want)))
    assert np.all(got["rbw"] == ref.rbw)
    i = np.arange(ref.display_size) - (ref.display_size - 1) / 2
    np.testing.assert_allclose(got["freqs"][0], ref.center + i * ref.fs_out / ref.nfft, rtol=0,
                               atol=1e-6)
    # the tone shows at its frequency (src_center + tone_hz) at its level
    peak = np.argmax(got["levels"][-1])
    src = settings.get("src_center", 0.0)
    assert abs(got["freqs"][-1][peak] - (src + tone_hz)) <= ref.fs_out / ref.nfft
    assert got["levels"][-1][peak] == pytest.approx(-6.0 + settings.get("offset_db", 0), abs=1.5)


@gnuradio_only
def test_specan_sink_follows_a_source_retune_tag(tmp_path):
    fs, retune_at = 1e6, 150_001
    settings = dict(samp_rate=fs, span=200e3, rbw=2e3, src_center=433.92e6, center=433.95e6,
                    frame_rate=50.0)
    x = tone_and_noise(300_000, fs, 62.5e3, -6.0)
    got = run_flowgraph(tmp_path, "specan", x, dict(settings, retunes=[[retune_at, 434.0e6]]))

    hop, want, centres = int(got["hop"]), [], []
    for lo, hi, src, centre in ((0, retune_at, 433.92e6, 433.95e6),
                                (retune_at, len(x), 434.0e6, 434.03e6)):
        ref = Specan(fs=fs, span=200e3, rbw=2e3, src_center=src, center=centre)
        for end in range(lo + hop, hi + 1, hop):
            frame = ref.execute(x[end - hop:end])
            if frame is not None:
                want.append(frame)
                centres.append(centre)
    np.testing.assert_array_equal(got["levels"], np.array(want))
    mid = (got["freqs"].shape[1] - 1) // 2
    np.testing.assert_array_equal(got["freqs"][:, mid], centres)


@gnuradio_only
def test_specan_sink_gathers_a_hop_longer_than_its_history(tmp_path):
    # a hop past the history the block asks for is gathered in a buffer of its own
    fs, retune_at = 1e6, 100_001
    x = tone_and_noise(200_000, fs, 62.5e3, -6.0)
    got = run_flowgraph(tmp_path, "specan", x, dict(
        samp_rate=fs, span=200e3, rbw=2e3, frame_rate=50.0, max_in_place_hop=1000,
        retunes=[[retune_at, 1e3]]))

    hop, want = int(got["hop"]), []
    assert hop > 1000
    for lo, hi, src in ((0, retune_at, 0.0), (retune_at, len(x), 1e3)):
        ref = Specan(fs=fs, span=200e3, rbw=2e3, src_center=src, center=src)
        want += [f for end in range(lo + hop, hi + 1, hop)
                 if (f := ref.execute(x[end - hop:end])) is not None]
    assert len(want) >= 8
    np.testing.assert_array_equal(got["levels"], np.array(want))


# -- acquisition -------------------------------------------------------------------------

def bpsk(n_symbols, sps, fs, hz, seed=3, snr_db=None):
    rng = np.random.default_rng(seed)
    x = rng.choice([-1.0, 1.0], n_symbols).repeat(sps) * np.exp(
        2j * np.pi * hz / fs * np.arange(n_symbols * sps))
    if snr_db is not None:
        sigma = 10 ** (-snr_db / 20) / np.sqrt(2)
        x = x + sigma * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return x.astype(np.complex64)


@gnuradio_only
@pytest.mark.parametrize("hz, snr_db, extra", [
    (123.0, None, {}),
    (-310.0, -3.0, {}),
    (250.0, 0.0, dict(sequential=False, design_snr=0.5, window="blackman-harris")),
])
def test_carrier_acquisition_matches_the_library_and_passes_samples_through(tmp_path, hz,
                                                                              snr_db, extra):
    fs, rs = 8000.0, 1000.0
    x = bpsk(4000, 8, fs, hz, snr_db=snr_db)
    got = run_flowgraph(tmp_path, "acquisition", x, dict(samp_rate=fs, symbol_rate=rs, **extra))

    ref = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=rs, **extra)
    ref.steps(x)
    assert ref.ready
    n_fft = round(fs / (rs / 10))
    fired = ref.n_blocks * n_fft - 1
    np.testing.assert_array_equal(got["passed"], x)
    [found] = json.loads(str(got["found"]))
    assert found["offset_hz"] == ref.residual_hz and found["blocks"] == ref.n_blocks
    assert found["resolution_hz"] == fs / ref.nfft and found["sample"] == fired
    assert found["threshold"] > 1
    assert json.loads(str(got["pairs"])) == [["carrier_offset", ref.residual_hz]]
    assert json.loads(str(got["tags"])) == [[fired, "carrier_offset", ref.residual_hz]]
    # the rotator on "acquired" removes the carrier from the sample after the detection on
    after = got["derotated"][fired + 1:]
    want = x[fired + 1:] * np.exp(-2j * np.pi * ref.residual_hz / fs * np.arange(len(after)))
    assert np.allclose(after / want, after[0] / want[0], atol=1e-2)


@gnuradio_only
def test_carrier_acquisition_rearmed_fires_once_per_search(tmp_path):
    fs, rs, hz = 8000.0, 1000.0, 123.0
    x = bpsk(4000, 8, fs, hz)
    got = run_flowgraph(tmp_path, "acquisition", x,
                        dict(samp_rate=fs, symbol_rate=rs, rearm=True))
    found = json.loads(str(got["found"]))
    ref = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=rs)
    start, want = 0, []
    while start < len(x):  # the library run search after search on what is left
        ref.reset()
        ref.steps(x[start:])
        if not ref.ready:
            break
        start += ref.n_blocks * 80
        want.append((ref.residual_hz, start - 1))
    assert len(want) > 1
    assert [(f["offset_hz"], f["sample"]) for f in found] == want


# -- frame check -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def demo_frames():
    """The demo's sixteen transfer frames as its receiver hands them over, with the truth."""
    rng = np.random.default_rng(2026)
    payloads = [rng.integers(0, 2, demo.PAYLOAD_BITS).astype(np.uint8)
                for _ in range(demo.N_FRAMES)]
    descs = [demo.transfer_frame(p) for p in payloads]
    tx = demo.transmit([d.bits() for d in descs], seed=7)
    frames, _ = demo.receive(tx, demo.OFFSET_HZ, descs[0].nbits)
    assert len(frames) == demo.N_FRAMES
    return descs[0], frames, payloads


@gnuradio_only
@pytest.mark.parametrize("packed, quarter_turns, ambiguity", [
    (False, 0, "none"), (True, 0, "none"), (False, 1, "qpsk"), (True, 2, "qpsk"),
    (False, 3, "qpsk")])
def test_frame_check_finds_and_checks_the_demo_frames(tmp_path, demo_frames, packed,
                                                      quarter_turns, ambiguity):
    checker, frames, payloads = demo_frames
    rng = np.random.default_rng(5)
    lead = rng.integers(0, 2, 8 * 97).astype(np.uint8)  # noise before the first frame
    # one damaged frame: symbol errors the outer code repairs; one with the marker hit
    frames = [f.copy() for f in frames]
    frames[3][40:80:8] ^= 1
    frames[9][2] ^= 1
    stream = np.concatenate([lead] + frames)
    # what a QPSK demodulator locked a number of quarter-turns off would decide
    turned = demo.qpsk_points(stream) * np.exp(0.5j * np.pi * quarter_turns)
    stream = demo.qpsk_decide(turned)
    data = np.packbits(stream) if packed else stream
    got = run_flowgraph(tmp_path, "frame_check", data,
                        dict(description=str(DEMO_FRAME), packed=packed, ambiguity=ambiguity))

    meta = json.loads(str(got["meta"]))
    assert len(meta) == demo.N_FRAMES
    for i, (m, bits) in enumerate(zip(meta, frames)):
        check = checker.check(bits)
        assert tuple(m[k] for k in CHECK_FIELDS) == tuple(check), i
        payload = checker.deframe(bits)[32:32 + demo.PAYLOAD_BITS]
        np.testing.assert_array_equal(got["payloads"][i], np.packbits(payload))
        np.testing.assert_array_equal(payload, payloads[i])
        assert (m["offset"], m["frame"], m["payload_bits"]) == \
            (lead.size + i * checker.nbits, i, demo.PAYLOAD_BITS)
        assert m["sync_errors"] == (1 if i == 9 else 0)
        assert m["turn"] == quarter_turns
    assert sum(m["passed"] for m in meta) == demo.N_FRAMES
    assert meta[3]["symbols"] > 0


@gnuradio_only
@pytest.mark.parametrize("listened, pack_payload", [(True, False), (False, True)])
def test_frame_check_pdus_are_plain_pmts_and_frames_are_counted_unheard(
        tmp_path, demo_frames, listened, pack_payload):
    checker, frames, _ = demo_frames
    frames = [f.copy() for f in frames]
    frames[5][100:1000:3] ^= 1  # past what the outer code repairs
    assert not checker.check(frames[5]).passed
    got = run_flowgraph(tmp_path, "frame_check", np.concatenate(frames),
                        dict(description=str(DEMO_FRAME), pack_payload=pack_payload,
                             listened=listened))

    assert list(got["counts"]) == [demo.N_FRAMES, demo.N_FRAMES - 1]
    if not listened:
        assert len(got["as_plain"]) == 0
        return
    # the PDUs equal, PMT for PMT, those built field by field with dict_add
    assert len(got["as_plain"]) == demo.N_FRAMES and got["as_plain"].all()
    meta = json.loads(str(got["meta"]))
    for i, bits in enumerate(frames):
        assert tuple(meta[i][k] for k in CHECK_FIELDS) == tuple(checker.check(bits))
        np.testing.assert_array_equal(got["payloads"][i],
                                      checker.deframe(bits)[32:32 + demo.PAYLOAD_BITS])


# -- recording ---------------------------------------------------------------------------

@gnuradio_only
def test_sigmf_sink_records_retunes_losses_and_acquisitions(tmp_path):
    fs, rs, hz = 8000.0, 1000.0, 123.0
    x = bpsk(4000, 8, fs, hz)
    t0 = 1_700_000_000.25
    base = tmp_path / "rec"
    got = run_flowgraph(tmp_path, "recording", x, dict(
        base_path=str(base), samp_rate=fs, center_freq=433.92e6, datatype="cf32",
        description="gnuradio test",
        acquisition=dict(samp_rate=fs, symbol_rate=rs),
        # the source dates its first sample, retunes at 10000 and reports 50 samples
        # missing before 20000 (its clock runs 50 samples ahead of the count there)
        tags=[[0, "rx_time", t0], [10_000, "rx_freq", 434e6],
              [20_000, "rx_time", t0 + (20_000 + 50) / fs]]))

    np.testing.assert_array_equal(np.fromfile(f"{base}.sigmf-data", "<c8"), x)
    meta = json.loads(pathlib.Path(f"{base}.sigmf-meta").read_text())
    assert meta["global"]["core:datatype"] == "cf32_le"
    assert meta["global"]["core:sample_rate"] == fs
    assert [(c["core:sample_start"], c["core:frequency"]) for c in meta["captures"]] == \
        [(0, 433.92e6), (10_000, 434e6)]
    assert meta["captures"][0]["core:datetime"].startswith("2023-11-14T22:13:20.25")
    ref = CarrierAcquisition(sample_rate_hz=fs, symbol_rate_hz=rs)
    ref.steps(x)
    [found] = json.loads(str(got["found"]))
    notes = {a["core:label"].split(":")[0]: a for a in meta["annotations"]}
    acquired = notes["carrier acquired"]
    assert acquired["core:sample_start"] == found["sample"] == ref.n_blocks * 80 - 1
    assert acquired["vexmor:carrier_offset_hz"] == ref.residual_hz
    assert notes["overflow"]["core:sample_start"] == 20_000
    assert "50 samples lost" in notes["overflow"]["core:label"]


# -- GNU Radio Companion -----------------------------------------------------------------

@pytest.fixture(scope="module")
def compiled_examples(tmp_path_factory):
    """The example flowgraphs compiled by grcc, with the blocks installed by our command."""
    if WHY_NOT is not None:
        pytest.skip(WHY_NOT)
    if shutil.which("grcc") is None:
        pytest.skip("grcc is not installed (Debian package gnuradio)")
    out = tmp_path_factory.mktemp("grc")
    blocks_dir = out / "blocks"
    proc = subprocess.run([sys.executable, "-m", "vexmor", "gnuradio", "install-grc", "--dir",
                           str(blocks_dir)], env=_env(), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in blocks_dir.iterdir()) == sorted(
        p.name for p in vexmor.gnuradio.grc_blocks_dir().glob("*.block.yml"))
    env = dict(_env(), GRC_BLOCKS_PATH=str(blocks_dir), HOME=str(out))
    for grc in sorted(EXAMPLES.glob("*.grc")):
        proc = subprocess.run(["grcc", "-o", str(out), str(grc)], env=env, capture_output=True,
                              text=True, timeout=300)
        assert proc.returncode == 0 and "Error" not in proc.stdout + proc.stderr, \
            proc.stdout + proc.stderr
    return out


def test_every_block_is_in_an_example(compiled_examples):
    used = "".join(p.read_text() for p in EXAMPLES.glob("*.grc"))
    for yml in vexmor.gnuradio.grc_blocks_dir().glob("*.block.yml"):
        assert f"id: {yml.name.split('.')[0]}\n" in used, yml.name


def test_the_compiled_receiver_checks_the_demo_frames(compiled_examples, tmp_path):
    rng = np.random.default_rng(2026)
    payloads = [rng.integers(0, 2, demo.PAYLOAD_BITS).astype(np.uint8)
                for _ in range(demo.N_FRAMES)]
    tx = demo.transmit([demo.transfer_frame(p).bits() for p in payloads], seed=7)
    capture = tmp_path / "demo.cf32"
    tx.astype("<c8").tofile(capture)
    proc = subprocess.run([SYSTEM_PYTHON, str(compiled_examples / "vexmor_receiver.py"),
                           "-c", str(capture), "-d", str(DEMO_FRAME), "-n", str(3 * len(tx))],
                          env=_env(), cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "offset_hz" in proc.stdout  # the acquisition, printed
    assert proc.stdout.count(": PASS") >= demo.N_FRAMES, proc.stdout[-3000:]


def test_the_compiled_spectrum_example_shows_the_tone_and_records_it(compiled_examples,
                                                                     tmp_path):
    proc = subprocess.run([SYSTEM_PYTHON, str(compiled_examples / "vexmor_spectrum.py"),
                           "-t", "150e3", "-s", "0.5", "-r", str(tmp_path / "tone")],
                          env=_env(), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-3000:]
    peaks = [line for line in proc.stdout.splitlines() if line.startswith("frame ")]
    assert peaks and all(p.endswith("peak -6.02 dBFS at 434.070000 MHz") for p in peaks), peaks
    with vexmor.open_capture(tmp_path / "tone.sigmf-meta") as c:
        x = c.read(c.num_samples)
        assert (c.fs, c.fc) == (2.048e6, 433.92e6)
    assert len(x) == 1_024_000
    spectrum = np.abs(np.fft.fft(x[:2048])) ** 2
    assert np.argmax(spectrum) == round(150e3 / 2.048e6 * 2048)


# -- frame descriptions and frame search, without GNU Radio -------------------------------

SYNC13 = "1111100110101"


@pytest.mark.parametrize("document, message", [
    ({"append": [{"op": "build"}]}, "whose 'op' is one of add_field"),
    ({"append": [{"op": "__init__"}]}, "whose 'op' is one of add_field"),
    ({"append": "add_field"}, "'append' must be a list"),
    ({"sync": "01x"}, "holds only 0 and 1"),
    ({"sync": -3}, "a length must be between 0 and 16777216 bits, got -3"),
    ({"payload": 10 ** 12}, "a length must be between 0 and 16777216 bits"),
    ({"sync": SYNC13, "append": [{"op": "add_derived", "name": "check", "bits": 2 ** 31}]},
     "append[0]: the frame would be longer than 16777216 bits"),
    ({"payload": 1 << 23, "append": [{"op": "add_field", "lit": 1 << 22}] * 3},
     "append[2]: the frame would be longer than 16777216 bits"),
    ({"sync": [0, 2]}, "expected bits"),
    ({"sync": SYNC13, "payload": 16, "crc": "CRC16"}, "crc must be one of"),
    ({"sync": SYNC13, "payload": 16, "sync_nbits": 10 ** 30}, "out of range"),
    ({"sync": SYNC13, "append": [{"op": "add_stage_over", "kind": "turbo", "first": "a",
                                  "last": "b"}]}, "unknown stage kind 'turbo'"),
    ({"sync": SYNC13, "append": [{"op": "add_hex", "name": "x", "hex": "zz"}]},
     "append[0] (add_hex): cannot append a hex field"),
    ({}, "cannot build"),
    ([1, 2], "expected an object of FrameDesc keywords"),
])
def test_a_bad_frame_description_is_refused_saying_where(tmp_path, document, message):
    from vexmor.gnuradio.framefile import FrameFileError, load_description

    path = tmp_path / "frame.json"
    path.write_text(json.dumps(document))
    with pytest.raises(FrameFileError) as e:
        load_description(path)
    assert str(e.value).startswith(str(path)) and message in str(e.value)


def test_an_unreadable_description_file_is_refused(tmp_path):
    from vexmor.gnuradio.framefile import FrameFileError, load_description

    (tmp_path / "bad.json").write_text("{not json")
    (tmp_path / "deep.json").write_text('{"sync": ' + "[" * 100000)
    for name, message in (("missing.json", "cannot read"), ("bad.json", "not a JSON frame"),
                          ("deep.json", "not a JSON frame")):
        with pytest.raises(FrameFileError, match=message):
            load_description(tmp_path / name)


def test_frame_sync_finds_keyword_frames_however_the_stream_is_cut():
    from vexmor import kymo
    from vexmor.gnuradio.framesync import FrameSync

    rng = np.random.default_rng(9)
    sync = np.frombuffer(SYNC13.encode(), np.uint8) - ord("0")
    empty = np.zeros(0, np.uint8)
    frames = [kymo.Frame(empty, sync, rng.integers(0, 2, 16).astype(np.uint8), crc="crc16")
              for _ in range(6)]
    bits = [f.bits() for f in frames]
    bits[2][20] ^= 1  # a payload error the CRC catches
    gap = rng.integers(0, 2, 31).astype(np.uint8)
    stream = np.concatenate([gap, *bits[:3], gap, *bits[3:]])
    starts = [31, 76, 121, 197, 242, 287]
    for cut in (1, 7, 45, len(stream)):
        sync_ = FrameSync({"sync": SYNC13, "payload": 16, "crc": "crc16"}, max_sync_errors=0)
        found = [f for i in range(0, len(stream), cut) for f in sync_.push(stream[i:i + cut])]
        assert [f.offset for f in found] == starts, cut
        assert [f.check.passed for f in found] == [1, 1, 0, 1, 1, 1]
        for f, b, frame in zip(found, bits, frames):
            assert f.check == frame.check(b)
            np.testing.assert_array_equal(f.payload, frame.deframe(b)[13:29])
        bare_sync = FrameSync({"sync": SYNC13, "payload": 16, "crc": "crc16"}, max_sync_errors=0)
        bare = [f for i in range(0, len(stream), cut) for f in
                bare_sync.push(stream[i:i + cut], payloads=False)]
        assert [(f.offset, f.check, f.payload) for f in bare] == \
            [(f.offset, f.check, None) for f in found]


@pytest.mark.parametrize("cut", [7_001, 200_000])
def test_frame_sync_finds_the_first_marker_after_a_long_stretch_of_noise(cut):
    from vexmor import kymo
    from vexmor.gnuradio.framesync import FrameSync

    rng = np.random.default_rng(11)
    asm = "00011010110011111111110000011101"
    marker = np.frombuffer(asm.encode(), np.uint8) - ord("0")
    empty = np.zeros(0, np.uint8)
    frame = kymo.Frame(empty, marker, rng.integers(0, 2, 64).astype(np.uint8), crc="crc16")
    # noise longer than one search window, then inverted frames (a BPSK half-turn)
    stream = np.concatenate([rng.integers(0, 2, 70_000).astype(np.uint8), 1 - frame.bits(3)])
    sync = FrameSync({"sync": asm, "payload": 64, "crc": "crc16"}, max_sync_errors=1,
                     ambiguity="bpsk")
    found = [f for i in range(0, len(stream), cut) for f in sync.push(stream[i:i + cut])]

    errors = np.count_nonzero(
        np.lib.stride_tricks.sliding_window_view(stream, marker.size) != marker, axis=1)
    first = np.flatnonzero((errors <= 1) | (marker.size - errors <= 1))[0]
    assert [f.offset for f in found] == [first + i * frame.nbits for i in range(3)]
    assert [(f.turn, f.check.passed) for f in found] == [(1, 1)] * 3


def test_frame_sync_refuses_a_marker_it_cannot_know():
    from vexmor.gnuradio.framefile import FrameFileError
    from vexmor.gnuradio.framesync import FrameSync

    document = {"sync": SYNC13, "payload": 16, "crc": "crc16"}
    with pytest.raises(FrameFileError, match="under a coding stage"):
        FrameSync(document, sync_field=2)
    with pytest.raises(FrameFileError, match="max_sync_errors must be between 0 and 12"):
        FrameSync(document, max_sync_errors=13)
    with pytest.raises(FrameFileError, match="ambiguity must be one of"):
        FrameSync(document, ambiguity="8psk")


@pytest.mark.skipif(importlib.util.find_spec("gnuradio") is not None,
                    reason="GNU Radio is importable in this Python")
def test_without_gnuradio_the_package_imports_and_a_block_says_what_it_needs():
    import vexmor.gnuradio as vg

    assert vg.grc_blocks_dir().is_dir()
    with pytest.raises(ImportError, match="specan_sink needs GNU Radio 3.10 in this Python"):
        vg.specan_sink
