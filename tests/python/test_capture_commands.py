"""Every command opens every kind of capture the same way, or refuses it in one line.

One small capture of each kind an SDR user keeps (rtl-sdr bytes with flags or a
sidecar, SigMF cu8, a .sigmf archive, a two-channel SigMF recording, a gqrx
recording) goes through info, spectrum, acquire, follow, view and survey with
the same options; each must see the same length, rate and centre.
"""
import asyncio
import json
import re
import tarfile

import numpy as np
import pytest

from vexmor.__main__ import main

N = 1 << 15  # samples per channel in every capture


def tone(fs, hz, n=N):
    return np.exp(2j * np.pi * hz / fs * np.arange(n))


def cu8_bytes(x):
    iq = np.empty(2 * len(x))
    iq[0::2], iq[1::2] = x.real, x.imag
    return np.clip(np.rint(iq * 100 + 127.5), 0, 255).astype(np.uint8).tobytes()


def sigmf_meta(datatype, fs, fc, **global_):
    return {"global": {"core:datatype": datatype, "core:sample_rate": fs,
                       "core:version": "1.0.0", **global_},
            "captures": [{"core:sample_start": 0, "core:frequency": fc}], "annotations": []}


def write_pair(base, meta, payload):
    base.with_name(base.name + ".sigmf-meta").write_text(json.dumps(meta))
    base.with_name(base.name + ".sigmf-data").write_bytes(payload)


def make_raw_with_flags(d):
    (d / "rtl.bin").write_bytes(cu8_bytes(tone(2.4e6, 200e3)))
    return d / "rtl.bin", ["--sample-type", "cu8", "--fs", "2.4M", "--fc", "100M"], 2.4e6, 100e6


def make_cu8_sidecar(d):
    (d / "rtl.cu8").write_bytes(cu8_bytes(tone(2.4e6, 200e3)))
    (d / "rtl.cu8.sigmf-meta").write_text(json.dumps(sigmf_meta("cu8", 2.4e6, 433.92e6)))
    # naming the type the sidecar declares must keep the sidecar's rate and centre
    return d / "rtl.cu8", ["--sample-type", "cu8"], 2.4e6, 433.92e6


def make_sigmf_cu8(d):
    write_pair(d / "rec", sigmf_meta("cu8", 1e6, 915e6), cu8_bytes(tone(1e6, 100e3)))
    return d / "rec.sigmf-meta", [], 1e6, 915e6


def make_archive(d):
    src = d / "src"
    src.mkdir()
    write_pair(src / "arch", sigmf_meta("cf32_le", 1e6, 868e6),
               tone(1e6, -50e3).astype("<c8").tobytes())
    with tarfile.open(d / "arch.sigmf", "w") as tar:
        for suffix in (".sigmf-meta", ".sigmf-data"):
            tar.add(src / ("arch" + suffix), arcname="arch/arch" + suffix)
    return d / "arch.sigmf", [], 1e6, 868e6


def make_two_channel(d):
    a = np.rint(8000 * np.cos(2 * np.pi * 3000 / 48e3 * np.arange(N))).astype("<i2")
    b = np.rint(8000 * np.cos(2 * np.pi * 9000 / 48e3 * np.arange(N))).astype("<i2")
    write_pair(d / "stereo", sigmf_meta("ri16_le", 48e3, 0.0, **{"core:num_channels": 2}),
               np.stack([a, b], axis=1).tobytes())
    return d / "stereo.sigmf-data", ["--channel", "1"], 48e3, 0.0


def make_gqrx(d):
    path = d / "gqrx_20240102_030405_144800000_1000000_fc.raw"
    tone(1e6, 25e3).astype("<c8").tofile(path)
    return path, [], 1e6, 144.8e6


KINDS = {"cu8 raw + flags": make_raw_with_flags, "cu8 with sidecar": make_cu8_sidecar,
         "SigMF cu8": make_sigmf_cu8, ".sigmf archive": make_archive,
         "two-channel SigMF": make_two_channel, "gqrx-named file": make_gqrx}


@pytest.fixture(params=list(KINDS))
def capture(request, tmp_path):
    return KINDS[request.param](tmp_path)


def run(argv, capsys):
    rc = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return rc, captured.out, captured.err


def test_info_spectrum_acquire_and_follow_see_the_same_capture(capture, capsys):
    path, flags, fs, fc = capture
    rc, out, err = run(["info", path, *flags, "--json"], capsys)
    assert rc == 0, err
    info = json.loads(out)
    assert (info["num_samples"], info["fs"], info["fc"]) == (N, fs, fc)
    rc, out, err = run(["spectrum", path, *flags, "--span", fs / 2, "--rbw", fs / 256,
                        "--json"], capsys)
    assert rc == 0, err
    spectrum = json.loads(out)
    assert spectrum["seconds"] <= N / fs and spectrum["frames"] > 0
    rc, out, err = run(["acquire", path, *flags, "--symbol-rate", fs / 24, "--json"], capsys)
    assert rc in (0, 1) and err == ""
    assert json.loads(out)["samples"] <= N
    rc, out, err = run(["follow", path, *flags, "--timeout", "0.1"], capsys)
    assert rc == 0, err
    assert re.search(rf"ended \((timeout|eof)\) after {N} samples", out), out  # eof: archived


def test_view_and_survey_open_it_as_the_other_commands_do(capture, capsys, tmp_path,
                                                         monkeypatch):
    pytest.importorskip("aiohttp")
    import vexmor.view
    from vexmor.view.session import Session

    path, flags, fs, fc = capture
    served = {}

    async def serve(resolved, follow, host, port, ready, *, options=None, **limits):
        served.update(path=resolved, options=options)

    monkeypatch.setattr(vexmor.view, "serve", serve)
    rc, out, err = run(["view", path, *flags], capsys)
    assert rc == 0, err

    async def hello():
        async def ignore(_):
            pass

        session = Session(served["path"], False, ignore, ignore, options=served["options"])
        try:
            return session.hello()["capture"]
        finally:
            await session.close()

    seen = asyncio.run(hello())
    assert (seen["samples"], seen["fs"], seen["fc"]) == (N, fs, fc)

    table = tmp_path / "survey.csv"
    rc, out, err = run(["survey", path, *flags, "--out", table, "--workers", 1], capsys)
    assert rc == 0, err
    import csv

    with open(table, newline="") as f:
        (row,) = list(csv.DictReader(f))
    assert row["error"] == "", row["error"]
    assert (int(row["samples"]), float(row["rate_hz"]), float(row["centre_hz"])) == (N, fs, fc)


COMMANDS = [["info"], ["spectrum", "--span", "1k", "--rbw", "100"],
            ["acquire", "--symbol-rate", "1k"], ["follow", "--timeout", "0.1"], ["view"]]


@pytest.mark.parametrize("command", COMMANDS, ids=lambda c: c[0])
@pytest.mark.parametrize("make,flags,message", [
    (lambda d: (d / "x.cu8").write_bytes(b"\x80" * 64) and d / "x.cu8", [],
     "declares no sample rate; pass --fs"),
    (make_two_channel, ["--channel", "2"], "channel 2 asked for, the recording has 2 channels"),
    (make_archive, ["--recording", "other"], "no recording 'other' in the archive"),
], ids=["no rate", "no such channel", "no such recording"])
def test_what_cannot_be_read_is_one_line_on_every_command(command, make, flags, message,
                                                          tmp_path, capsys):
    if command[0] == "view":
        pytest.importorskip("aiohttp")
    made = make(tmp_path)
    path = made[0] if isinstance(made, tuple) else made
    rc, out, err = run([command[0], path, *command[1:], *flags], capsys)
    if "no sample rate" in message and command[0] in ("info", "follow"):  # they need none
        assert rc == 0 and err == "" and (command[0] == "follow" or "(pass --fs)" in out)
        return
    assert rc == 2 and message in err and err.count("\n") == 1, err


def test_survey_rows_say_the_real_cause(tmp_path, capsys):
    import csv

    (tmp_path / "x.cu8").write_bytes(b"\x80" * 64)
    make_archive(tmp_path)
    whole = (tmp_path / "arch.sigmf").read_bytes()
    (tmp_path / "cut.sigmf").write_bytes(whole[:len(whole) // 2])
    (tmp_path / "bad.sigmf-meta").write_text('{"global": {"core:datatype": "cf32_le",}}')
    (tmp_path / "bad.sigmf-data").write_bytes(bytes(64))
    table = tmp_path / "out" / "survey.csv"
    table.parent.mkdir()
    names = ["x.cu8", "cut.sigmf", "bad.sigmf-data"]
    rc, out, err = run(["survey", *(tmp_path / n for n in names), "--out", table,
                        "--workers", 1], capsys)
    assert rc == 0, err
    with open(table, newline="") as f:
        errors = {row["path"].rsplit("/", 1)[-1]: row["error"] for row in csv.DictReader(f)}
    assert "declares no sample rate (give one with --fs)" in errors["x.cu8"]
    assert "the archive is truncated" in errors["cut.sigmf"]
    assert "not valid JSON" in errors["bad.sigmf-data"] and "line 1 column 40" in errors[
        "bad.sigmf-data"]


# A picture drawn in the spectrum: each row of the bitmap is a stretch of time,
# each column a tone; channel 0 draws it, channel 1 holds one plain tone.
PICTURE = ["#...#.#...#",
           "#...#..#.#.",
           "#...#...#..",
           ".#.#...#.#.",
           "..#...#...#"]
LOGO_FS, LOGO_N = 48e3, 288_000


def picture_hz(column):
    return 3000.0 + 1800.0 * column


def make_logo(d):
    rows = np.array([[ch == "#" for ch in row] for row in PICTURE])
    t = np.arange(LOGO_N) / LOGO_FS
    row_of_sample = np.minimum((np.arange(LOGO_N) * len(PICTURE)) // LOGO_N, len(PICTURE) - 1)
    drawn = np.zeros(LOGO_N)
    for column in range(rows.shape[1]):
        drawn += rows[row_of_sample, column] * np.cos(2 * np.pi * picture_hz(column) * t)
    plain = np.cos(2 * np.pi * 5000.0 * t)
    frames = np.stack([drawn * 0.12, plain * 0.5], axis=1)
    write_pair(d / "logo", sigmf_meta("ri16_le", LOGO_FS, 0.0, **{"core:num_channels": 2}),
               np.rint(frames * 32767).astype("<i2").tobytes())
    return rows


def test_a_picture_drawn_in_one_channel_shows_in_its_waterfall(tmp_path, capsys):
    from vexmor.capture import open_capture
    from vexmor.measure import capture_spectrum

    rows = make_logo(tmp_path)
    png = tmp_path / "logo.png"
    rc, out, err = run(["spectrum", tmp_path / "logo", "--span", "24k", "--rbw", "200",
                        "--waterfall", "--png", png], capsys)
    assert rc == 0 and png.stat().st_size > 0, err
    with open_capture(tmp_path / "logo") as c:  # real samples: the band from 0 Hz up
        s = capture_spectrum(c, c.fs, 24e3, 200.0, 12e3, waterfall=(len(PICTURE) * 8, 512))
    drawn_for = LOGO_N / LOGO_FS / len(PICTURE)            # seconds of each picture row
    centres = (np.arange(len(s.waterfall)) + 0.5) * s.row_seconds
    for r, bits in enumerate(rows):
        inside = np.abs(centres - (r + 0.5) * drawn_for) < drawn_for / 4
        middle = s.waterfall[inside]
        assert len(middle) >= 1
        for column, on in enumerate(bits):
            k = int(np.argmin(np.abs(s.waterfall_freqs - picture_hz(column))))
            level = middle[:, max(0, k - 1):k + 2].max()
            assert (level > -40) == on, (r, column, level)
    with open_capture(tmp_path / "logo", channel=1) as c:
        s = capture_spectrum(c, c.fs, 24e3, 200.0, 12e3)
        assert abs(s.freqs[np.argmax(s.mean_db)] - 5000.0) < 200


def test_png_needs_a_file_name(tmp_path, capsys):
    make_two_channel(tmp_path)
    rc, out, err = run(["spectrum", tmp_path / "stereo", "--span", "10k", "--rbw", "500",
                        "--png", ""], capsys)
    assert rc == 2 and err == "vexmor: error: --png needs a file name ending in .png\n"
