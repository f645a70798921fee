"""The browser screen on live sources, in Chromium: sample-to-screen latency, and `vexmor
view` on the SoapySDR test device at 10 MS/s (samples analysed, server CPU). Each figure
is printed against its bar as a ratio (> 1 meets it); nothing here asserts.

Latency: a stream pushed at real time (the path GNU Radio's sink takes) carries noise,
then a tone is switched on; the time from the push of the first tone sample to the
first animation frame of the page whose trace shows the tone. The page is polled once
per animation frame, so the figure includes up to one display refresh.

Needs the view extra, Debian's chromium and (for 10 MS/s) SoapySDR's headers.
"""
import asyncio
import os
import pathlib
import re
import subprocess
import sys
import threading
import time

import numpy as np

from common import chromium_browser

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

LATENCY_FS = 2.048e6
BLOCK = 4096                     # samples per push: 2 ms at LATENCY_FS
TRIALS = 8
LATENCY_BAR_S = 0.150
WIDE_FS, WIDE_MEASURE_S, WIDE_CPU_BAR = 10e6, 5.0, 1.0
TONE_DBFS = -6.0

# started before the tone, returns at once; the time lands in window.toneShownAt
WATCH_FOR_TONE = """(level) => {
  window.toneShownAt = null;
  const shows = () => vexmorView.frame !== null && Math.max(...vexmorView.frame) > level;
  const look = () => { if (shows()) window.toneShownAt = Date.now() / 1000;
                       else requestAnimationFrame(look); };
  requestAnimationFrame(look);
}"""


class Producer(threading.Thread):
    """Pushes noise at real time into a PushedStream; ``tone_on()`` switches a tone in
    and returns the wall time of its first sample's push."""

    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream = stream
        self.stop = threading.Event()
        self._tone = threading.Event()
        self._pushed_at = None
        self._pushed = threading.Event()
        rng = np.random.default_rng(5)
        self.noise = (1e-3 * (rng.standard_normal(BLOCK) + 1j * rng.standard_normal(BLOCK))
                      ).astype(np.complex64)
        n = np.arange(BLOCK)
        self.tone = (self.noise + 10 ** (TONE_DBFS / 20) *
                     np.exp(2j * np.pi * 200e3 / LATENCY_FS * n)).astype(np.complex64)

    def tone_on(self):
        self._pushed.clear()
        self._tone.set()
        self._pushed.wait(5)
        return self._pushed_at

    def tone_off(self):
        self._tone.clear()

    def run(self):
        start, sent = time.perf_counter(), 0
        while not self.stop.is_set():
            due = start + sent / LATENCY_FS
            delay = due - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            tone = self._tone.is_set()
            self.stream.push(self.tone if tone else self.noise)
            if tone and not self._pushed.is_set():
                self._pushed_at = time.time()
                self._pushed.set()
            sent += BLOCK


def serve_in_thread(source):
    """`vexmor.view.serve` for a live source on a loop of its own; (url, stop)."""
    from vexmor.view import serve

    loop = asyncio.new_event_loop()
    ready = threading.Event()
    where = {}

    def run():
        asyncio.set_event_loop(loop)
        task = loop.create_task(serve("pushed", source=source,
                                      ready=lambda url: (where.update(url=url), ready.set())))
        where["task"] = task
        try:
            loop.run_until_complete(task)
        except asyncio.CancelledError:
            pass

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    ready.wait(30)

    def stop():
        loop.call_soon_threadsafe(where["task"].cancel)
        thread.join(10)

    return where["url"], stop


def latency(browser):
    """Seconds from the tone's push to the page showing it, one per trial."""
    from vexmor.live.pushed import PushedStream
    from vexmor.view.live import LiveViewSource

    stream = PushedStream(LATENCY_FS, 100e6, name="bench")
    source = LiveViewSource(stream)
    producer = Producer(stream)
    producer.start()
    url, stop = serve_in_thread(source)
    page = browser.new_page(viewport={"width": 1280, "height": 760}, bypass_csp=True)
    out = []
    try:
        page.goto(url)
        page.wait_for_function("vexmorView.frame !== null")
        for _ in range(TRIALS):
            producer.tone_off()
            page.wait_for_function(f"Math.max(...vexmorView.frame) < {TONE_DBFS - 20}")
            time.sleep(0.2)
            page.evaluate(WATCH_FOR_TONE, TONE_DBFS - 3)
            pushed = producer.tone_on()
            page.wait_for_function("window.toneShownAt !== null")
            out.append(page.evaluate("window.toneShownAt") - pushed)
    finally:
        page.close()
        stop()
        producer.stop.set()
        producer.join()
        source.close()
    return out


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wide(browser):
    """`vexmor view` on the test device at 10 MS/s: share of the samples received that
    were analysed, and the server's CPU in cores."""
    from soapy_device import build_module, isolate

    try:
        folder = build_module()
    except BaseException as e:  # pytest's skip outside pytest
        return f"skipped ({e})"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), **isolate(folder))
    proc = subprocess.Popen([sys.executable, "-m", "vexmor", "view", "soapy:driver=vexmor_test",
                             "--fs", str(WIDE_FS), "--fc", "100M"], env=env,
                            stdout=subprocess.PIPE, text=True)
    try:
        url = re.search(r"http://\S+", proc.stdout.readline())
        if url is None:
            return "skipped (the server printed no URL)"
        page = browser.new_page(viewport={"width": 1280, "height": 760}, bypass_csp=True)
        page.goto(url.group(0))
        page.wait_for_function("vexmorView.frame !== null && vexmorView.status !== null")
        time.sleep(1.0)
        read = "[vexmorView.status.analysed, vexmorView.status.lost]"
        (a0, l0), cpu0, t0 = page.evaluate(read), cpu_seconds(proc.pid), time.perf_counter()
        time.sleep(WIDE_MEASURE_S)
        (a1, l1), cpu1, t1 = page.evaluate(read), cpu_seconds(proc.pid), time.perf_counter()
        page.close()
    finally:
        proc.terminate()
        proc.wait()
    # every sample received was either analysed or lost (dropped by a full queue)
    return (a1 - a0) / max(1, (a1 - a0) + (l1 - l0)), (cpu1 - cpu0) / (t1 - t0), \
        (a1 - a0) / ((t1 - t0) * WIDE_FS)


def main():
    with chromium_browser() as browser:
        if browser is None:
            return
        delays = latency(browser)
        wide_result = wide(browser)
    median, worst = float(np.median(delays)), max(delays)
    print(f"sample to screen, pushed stream at {LATENCY_FS / 1e6:g} MS/s, {len(delays)} tones: "
          f"median {1e3 * median:5.1f} ms, worst {1e3 * worst:5.1f} ms "
          f"(all: {', '.join(f'{1e3 * d:.0f}' for d in delays)})   "
          f"ratio {LATENCY_BAR_S / median:5.2f}x (bar < {1e3 * LATENCY_BAR_S:g} ms)")
    if isinstance(wide_result, str):
        print(f"view at {WIDE_FS / 1e6:g} MS/s from the test device: {wide_result}")
        return
    analysed, cpu, rate = wide_result
    print(f"view at {WIDE_FS / 1e6:g} MS/s from the test device: samples analysed "
          f"{100 * analysed:5.1f} % of those received   ratio {analysed:5.2f}x (bar 100 %)")
    print(f"    analysed {rate * WIDE_FS / 1e6:5.2f} MS/s of wall time (status sampled every "
          f"0.2 s: a few % either way)")
    print(f"    server CPU {100 * cpu:5.1f} % of one core          "
          f"ratio {WIDE_CPU_BAR / max(cpu, 1e-9):5.2f}x (bar < {100 * WIDE_CPU_BAR:g} %)")


if __name__ == "__main__":
    main()
