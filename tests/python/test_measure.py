"""Whole-capture spectra and carrier acquisition (vexmor.measure), units and plot helpers."""
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vexmor

from vexmor._units import hz, parse_si
from vexmor.capture import open_capture, write_sigmf
from vexmor.measure import (acquire_carrier, capture_spectrum, check_spectrum, find_peaks,
                            refine_carrier)

FS = 48_000.0
RNG = np.random.default_rng(11)


def noise(n, power=1e-6):
    return ((RNG.standard_normal(n) + 1j * RNG.standard_normal(n)) * math.sqrt(power / 2))


def frames_model(num_samples, fs, span, rbw, navg=1):
    """Complete frames in a capture, from the bench analyzer's sizes: fs halved while it
    stays at least 1.28 span, a Kaiser segment of at least two bins of the RBW."""
    fs_out = fs
    while fs_out / 2 >= 1.28 * span:
        fs_out /= 2
    n = 1 << max(1, math.ceil(math.log2(math.ceil(2 * fs_out / rbw))))
    return math.floor(num_samples * fs_out / fs) // (n * navg)


@pytest.fixture
def noisy(tmp_path):
    """White noise at -60 dBFS per sample with a -6 dBFS tone at +3 kHz in the first half only."""
    n = 1 << 16
    x = noise(n)
    x[: n // 2] += 0.5 * np.exp(2j * np.pi * 3000 / FS * np.arange(n // 2))
    _, data = write_sigmf(tmp_path / "noisy", x.astype(np.complex64), FS, 100e6)
    return data


@pytest.mark.parametrize("span,rbw,navg", [(30e3, 100, 1), (30e3, 100, 3), (10e3, 37, 1),
                                          (30e3, 1000, 2)])
def test_every_complete_frame_is_used(noisy, span, rbw, navg):
    with open_capture(noisy) as c:
        s = capture_spectrum(c, FS, span, rbw, navg=navg)
    assert s.frames == frames_model(1 << 16, FS, span, rbw, navg)


def test_mean_and_holds_follow_a_tone_present_half_the_time(noisy):
    with open_capture(noisy) as c:
        s = capture_spectrum(c, FS, 30e3, 100)
    tone = np.argmin(abs(s.freqs - 100.003e6))
    assert s.max_db[tone] == pytest.approx(-6.02, abs=0.3)  # full level while it was on
    assert s.mean_db[tone] == pytest.approx(-9.03, abs=0.3)  # on for half the frames
    assert s.min_db[tone] < -50  # the frames without it


def test_the_floor_is_averaged_over_every_frame(tmp_path):
    _, data = write_sigmf(tmp_path / "n", noise(1 << 16).astype(np.complex64), FS, 0.0)
    with open_capture(data) as c:
        s = capture_spectrum(c, FS, 30e3, 100)
    single_frame_std = 10 / math.log(10)  # dB spread of one periodogram bin (exponential power)
    assert s.frames >= 64
    assert np.std(s.mean_db) < 1.5 * single_frame_std / math.sqrt(s.frames)


def test_waterfall_is_binned_to_its_picture_and_keeps_narrow_tones(tmp_path):
    n = 1 << 17
    x = noise(n, 1e-8) + 0.01 * np.exp(2j * np.pi * 1234.5 / FS * np.arange(n))  # -40 dBFS
    _, data = write_sigmf(tmp_path / "weak", x.astype(np.complex64), FS, 0.0)
    with open_capture(data) as c:
        s = capture_spectrum(c, FS, 30e3, 5, waterfall=(20, 300))
    frames = frames_model(n, FS, 30e3, 5)
    rows = math.ceil(frames / math.ceil(frames / 20))
    assert s.waterfall.shape == (rows, 300) and len(s.waterfall_freqs) == 300
    assert s.row_seconds == pytest.approx(math.ceil(frames / 20) * s.frame_seconds)
    assert len(s.freqs) > 6000  # many bins per picture column
    column = np.argmin(abs(s.waterfall_freqs - 1234.5))
    assert s.waterfall[:, column - 1:column + 2].max(axis=1).min() == pytest.approx(-40, abs=1.5)


@pytest.mark.parametrize("settings,message", [
    (dict(span=30e3, rbw=100, center=50e6), "choose a centre from 99.991 MHz to 100.009 MHz"),
    (dict(span=40e3, rbw=100, center=100e6), "at most 37.500 kHz"),
    (dict(span=1e3, rbw=1e3, center=100e6), "too wide for a 1 kHz span: at most 750 Hz"),
    (dict(span=30e3, rbw=0.01, center=100e6), "at least 2.929688 Hz"),
])
def test_settings_the_capture_cannot_give_are_refused_with_the_range(settings, message):
    with pytest.raises(ValueError, match=message):
        check_spectrum(FS, 100e6, 1 << 15, navg=1, **settings)


def test_the_limits_admit_the_extremes_they_name(noisy):
    with open_capture(noisy) as c:  # the widest RBW and the outermost centre still run
        s = capture_spectrum(c, FS, 1e3, 750, center=100e6 + FS / 2 - 500)
    assert s.frames > 0


@pytest.mark.parametrize("tones", [[(3000, -6)], [(3000, -6), (-9000, -26)],
                                   [(2000, -10), (9000, -30)]])
@pytest.mark.parametrize("rbw", [375.0, 300.0])  # 375 Hz: rectangular window, -13 dB sidelobes
def test_peaks_are_the_tones_not_window_sidelobes(tmp_path, tones, rbw):
    n = np.arange(1 << 16)
    x = noise(len(n), 1e-9) + sum(10 ** (db / 20) * np.exp(2j * np.pi * f / FS * n)
                                  for f, db in tones)
    _, data = write_sigmf(tmp_path / "t", x.astype(np.complex64), FS, 0.0)
    with open_capture(data) as c:
        s = capture_spectrum(c, FS, 30e3, rbw)
    found = find_peaks(s.freqs, s.mean_db)
    assert len(found) == len(tones)
    for (f, db), (ff, fdb) in zip(sorted(tones, key=lambda t: -t[1]), found):
        assert abs(ff - f) <= 2 * rbw and fdb == pytest.approx(db, abs=1.6)


DEMO_OFFSET = 23_450.0


@pytest.fixture(scope="module")
def demo_capture(tmp_path_factory):
    from vexmor.cli.demo import FS as DEMO_FS, N_FRAMES, SPS, transfer_frame, transmit

    rng = np.random.default_rng(2026)
    descs = [transfer_frame(rng.integers(0, 2, 223 * 8 - 16).astype(np.uint8))
             for _ in range(N_FRAMES)]
    tx = transmit([d.bits() for d in descs], seed=7)
    _, data = write_sigmf(tmp_path_factory.mktemp("demo") / "demo", tx, DEMO_FS, 433.92e6)
    return data, DEMO_FS, DEMO_FS / SPS


@pytest.mark.parametrize("resolution", [0.0, 5000.0, 2000.0, 500.0])
def test_refined_carrier_is_within_a_percent_of_the_symbol_rate(demo_capture, resolution):
    data, fs, symbol_rate = demo_capture
    with open_capture(data) as c:
        a = acquire_carrier(c, fs, symbol_rate, resolution)
        step = resolution or symbol_rate / 10
        nfft = 1 << math.ceil(math.log2(round(fs / step) * 4))
        assert a.bin_hz == fs / nfft  # the resolution reported is the transform's bin
        hz_, _ = refine_carrier(c, fs, symbol_rate, a.hz, max(4 * a.bin_hz, symbol_rate / 2),
                                a.samples)
    assert abs(hz_ - DEMO_OFFSET) < 0.01 * symbol_rate


@pytest.mark.parametrize("symbol_rate,resolution,message", [
    (1e9, 0.0, "at most the sample rate 8 kHz"),
    (1000.0, 5000.0, "at most 4 kHz"),
    (1000.0, 0.5, "at least 2 Hz"),
])
def test_acquisition_settings_the_capture_cannot_give_are_refused(tmp_path, symbol_rate,
                                                                  resolution, message):
    _, data = write_sigmf(tmp_path / "q", noise(4000).astype(np.complex64), 8000.0, 0.0)
    with open_capture(data) as c, pytest.raises(ValueError, match=message):
        acquire_carrier(c, 8000.0, symbol_rate, resolution)


@pytest.mark.parametrize("text,value", [("2M", 2e6), ("433.92M", 433.92e6), ("1k", 1e3),
                                        ("2.4e6", 2.4e6), ("1G", 1e9), ("200 kHz", 200e3),
                                        ("-5k", -5e3), ("100", 100.0)])
def test_si_numbers_parse(text, value):
    assert parse_si(text) == pytest.approx(value)


@pytest.mark.parametrize("text", ["abc", "1m", "k", "", "2MM"])
def test_malformed_si_numbers_are_refused(text):
    with pytest.raises(ValueError):
        parse_si(text)


@pytest.mark.parametrize("value,text", [(433.92e6, "433.920 MHz"), (2e6, "2 MHz"), (1e3, "1 kHz"),
                                        (433.9205e6, "433.9205 MHz"), (-23450.0, "-23.450 kHz"),
                                        (100.0, "100 Hz"), (0.0, "0 Hz")])
def test_frequencies_print_in_the_unit_that_fits(value, text):
    assert hz(value) == text


def test_the_library_loads_without_the_command_line():
    code = ("import sys, vexmor, vexmor.capture, vexmor.measure, vexmor.live\n"
            "print(sorted(m for m in sys.modules if m.startswith('vexmor.cli')))")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vexmor.__file__).resolve().parents[1]))
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "[]\n"


def test_a_template_acquisition_builds_one_object_of_the_right_length(demo_capture, monkeypatch):
    import vexmor.acquire

    built = []
    real = vexmor.acquire.CarrierAcquisition

    def counting(**kwargs):
        built.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(vexmor.acquire, "CarrierAcquisition", counting)
    data, fs, symbol_rate = demo_capture
    lengths = []

    def template(nfft):
        lengths.append(nfft)
        return np.ones(nfft, np.float32)

    with open_capture(data) as c:
        a = acquire_carrier(c, fs, symbol_rate, 2000.0, template=template, zero_pad=2)
    assert len(built) == 1 and lengths == [1024] and a.bin_hz == fs / 1024  # 500 x 2 -> 1024


def test_progress_hears_of_every_sample_read(noisy):
    seen = []
    with open_capture(noisy) as c:
        capture_spectrum(c, FS, 30e3, 100, on_samples=seen.append)
        assert sum(seen) == c.num_samples
        c.reset()
        seen.clear()
        a = acquire_carrier(c, FS, 1000.0, on_samples=seen.append)
        assert sum(seen) == a.samples > 0
