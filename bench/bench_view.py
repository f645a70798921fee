"""The browser screen (`vexmor view`) in Chromium: frames per second that reach the page
and the server's CPU at real time, and how long as-fast-as-possible playback of the
demo capture takes. Prints each figure against its target as a ratio (> 1 meets it).

Needs the view extra and Debian's chromium; skipped (with a note) without them.
"""
import contextlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

from vexmor.capture import write_sigmf

from common import chromium_browser

FS = 2.048e6
SECONDS = 8.0
MEASURE_S = 5.0
TARGET_FPS, TARGET_CPU, TARGET_FAST_S = 25.0, 0.5, 2.0
WIDE_FS, WIDE_SECONDS, WIDE_MEASURE_S, WIDE_CPU = 10e6, 5.0, 3.0, 1.0


@contextlib.contextmanager
def screen(browser, capture):
    """A `vexmor view` server for `capture` and a page on it: (server process, page)."""
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", str(capture)],
                            stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        url = re.search(r"http://\S+", line)
        if url is None:
            raise RuntimeError(f"no URL from the server: {line!r}")
        page = browser.new_page(viewport={"width": 1280, "height": 760}, bypass_csp=True)
        page.goto(url.group(0))
        try:
            yield proc, page
        finally:
            page.close()
    finally:
        proc.terminate()
        proc.wait()


def cpu_seconds(pid):
    """User plus system CPU time of a process, from /proc."""
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def set_control(page, name, text):
    page.fill(f"#{name}", text)
    page.press(f"#{name}", "Enter")


def real_time(browser, capture):
    """Frames/s that reach the page, the server's share of one core and the display's
    bin count, at span 200 kHz and RBW 500 Hz."""
    with screen(browser, capture) as (proc, page):
        page.wait_for_function("vexmorView.geometry !== null")
        set_control(page, "span", "200 kHz")
        page.wait_for_function("vexmorView.settings.span === 200e3")
        set_control(page, "rbw", "500 Hz")
        page.wait_for_function("vexmorView.settings.rbw === 500 && vexmorView.frame !== null")
        bins = page.evaluate("vexmorView.geometry.bins")
        time.sleep(0.5)
        frames0, cpu0, t0 = page.evaluate("vexmorView.framesReceived"), cpu_seconds(proc.pid), \
            time.perf_counter()
        time.sleep(MEASURE_S)
        frames1, cpu1, t1 = page.evaluate("vexmorView.framesReceived"), cpu_seconds(proc.pid), \
            time.perf_counter()
    return (frames1 - frames0) / (t1 - t0), (cpu1 - cpu0) / (t1 - t0), bins


def every_sample(browser, capture):
    """At real time on a 10 MS/s capture at RBW 1 kHz: rows/s at the page, the server's
    CPU, and the share of the samples played that the analyzer was fed."""
    with screen(browser, capture) as (proc, page):
        page.wait_for_function("vexmorView.geometry !== null")
        set_control(page, "rbw", "1 kHz")
        page.wait_for_function("vexmorView.settings.rbw === 1000 && vexmorView.frame !== null")
        time.sleep(0.3)
        read = "[vexmorView.framesReceived, vexmorView.status.time, vexmorView.status.analysed]"
        (f0, s0, a0), cpu0, t0 = page.evaluate(read), cpu_seconds(proc.pid), time.perf_counter()
        time.sleep(WIDE_MEASURE_S)
        (f1, s1, a1), cpu1, t1 = page.evaluate(read), cpu_seconds(proc.pid), time.perf_counter()
    return (f1 - f0) / (t1 - t0), (cpu1 - cpu0) / (t1 - t0), (a1 - a0) / ((s1 - s0) * WIDE_FS)


def overview_pass(capture):
    """Seconds to the overview's first rows and to its end, against one plain pass of
    Specan over the same file (read in large blocks, one execute per frame's worth)."""
    import threading

    from vexmor.analyzer import Specan
    from vexmor.kymo_reader import Reader
    from vexmor.view.overlap import Overlapped
    from vexmor.view.overview import Overview

    with Reader(str(capture)) as r:
        fs, total = r.fs, r.num_samples
    make = lambda: Specan(fs=fs, span=fs / 2, rbw=fs / 320, window="kaiser")  # noqa: E731
    overview = Overview(capture, lambda: Overlapped(make, fs), fs, total)
    start = time.perf_counter()
    worker = threading.Thread(target=overview.run)
    worker.start()
    while overview.rows_done == 0 and worker.is_alive():
        time.sleep(0.005)
    first = time.perf_counter() - start
    worker.join()
    whole = time.perf_counter() - start
    sa = make()
    step = sa.n * sa.navg
    start = time.perf_counter()
    with Reader(str(capture)) as r:
        while True:
            block = r.read(step)
            if not len(block):
                break
            sa.execute(block)
    plain = time.perf_counter() - start
    sa.destroy()
    return first, whole, plain, total * 8 / 1e9


def fast_playback(browser, demo):
    """Seconds from the start to the end of the demo capture at "as fast as possible"."""
    with screen(browser, demo) as (_, page):
        page.wait_for_function("vexmorView.status && vexmorView.status.ending === 'end'")
        page.select_option("#speed", "max")
        page.wait_for_function("vexmorView.settings.speed === 'max'")
        frames0 = page.evaluate("vexmorView.status.frames_sent")
        start = time.perf_counter()
        page.click("#play")   # at the end: starts over
        page.wait_for_function(f"vexmorView.status.ending === 'end' && "
                               f"vexmorView.status.frames_sent > {frames0}", timeout=60000)
        seconds = time.perf_counter() - start
        frames = page.evaluate("vexmorView.status.frames_sent") - frames0
    return seconds, frames


def main():
    with chromium_browser() as browser, tempfile.TemporaryDirectory() as tmp:
        if browser is None:
            return
        n = np.arange(int(FS * SECONDS))
        x = 0.5 * np.exp(2j * np.pi * 25e3 / FS * n) + 1e-3 * np.exp(2j * np.pi * 0.37 * n ** 1.01)
        _, capture = write_sigmf(pathlib.Path(tmp) / "rt", x.astype(np.complex64), FS, 100e6)
        t = np.arange(int(WIDE_FS * WIDE_SECONDS))
        wide = (0.3 * np.exp(2j * np.pi * 1.1e6 / WIDE_FS * t)).astype(np.complex64)
        del t
        _, wide_capture = write_sigmf(pathlib.Path(tmp) / "wide", wide, WIDE_FS, 100e6)
        del wide
        subprocess.run([sys.executable, "-m", "vexmor", "demo", "--out", tmp],
                       check=True, capture_output=True)
        fps, cpu, bins = real_time(browser, capture)
        rows, wide_cpu, analysed = every_sample(browser, wide_capture)
        seconds, frames = fast_playback(browser, pathlib.Path(tmp) / "demo.sigmf-data")
        first, whole, plain, gigabytes = overview_pass(wide_capture)
    print(f"real time, 2.048 MS/s, {bins} bins: {fps:6.1f} frames/s at the page   "
          f"ratio {fps / TARGET_FPS:5.2f}x (target {TARGET_FPS:g})")
    print(f"    server CPU {100 * cpu:5.1f} % of one core          "
          f"ratio {TARGET_CPU / max(cpu, 1e-9):5.2f}x (target < {100 * TARGET_CPU:g} %)")
    print(f"real time, 10 MS/s, RBW 1 kHz: {rows:6.1f} rows/s at the page   "
          f"ratio {rows / TARGET_FPS:5.2f}x (target {TARGET_FPS:g})")
    print(f"    samples analysed {100 * analysed:5.1f} % of those played   "
          f"ratio {analysed:5.2f}x (target 100 %)")
    print(f"    server CPU {100 * wide_cpu:5.1f} % of one core          "
          f"ratio {WIDE_CPU / max(wide_cpu, 1e-9):5.2f}x (target < {100 * WIDE_CPU:g} %)")
    print(f"overview of {gigabytes:.2f} GB: first rows after {first:5.2f} s   "
          f"ratio {2.0 / max(first, 1e-9):5.2f}x (target < 2 s)")
    print(f"    complete in {whole:5.2f} s, one Specan pass {plain:5.2f} s   "
          f"ratio {1.5 * plain / whole:5.2f}x (target < 1.5 passes)")
    print(f"as fast as possible, demo capture: {seconds:5.2f} s, {frames} frames   "
          f"ratio {TARGET_FAST_S / seconds:5.2f}x (target < {TARGET_FAST_S:g} s)")


if __name__ == "__main__":
    main()
