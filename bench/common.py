"""Timing and peer helpers shared by the benchmarks."""
import contextlib
import ctypes
import ctypes.util
import shutil
import time

import numpy as np


def best_time(fn, repeat=7, min_time=0.05):
    """Best wall time of one call of ``fn`` (each sample loops until min_time)."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        loops, start = 0, time.perf_counter()
        while True:
            fn()
            loops += 1
            elapsed = time.perf_counter() - start
            if elapsed >= min_time:
                break
        best = min(best, elapsed / loops)
    return best


def best_pair(ours, peer, repeat=9, min_time=0.05):
    """Best wall times of ``ours`` and ``peer``, sampled in alternation so that
    load from other processes falls on both alike."""
    t_ours = t_peer = float("inf")
    for _ in range(repeat):
        t_ours = min(t_ours, best_time(ours, repeat=1, min_time=min_time))
        t_peer = min(t_peer, best_time(peer, repeat=1, min_time=min_time))
    return t_ours, t_peer


def report(title, n_items, unit, ours, peers):
    """Print our throughput and the ratio (ours faster > 1) against each peer."""
    print(f"{title}: {n_items / ours / 1e6:9.1f} M{unit}/s")
    for name, t in peers.items():
        print(f"    vs {name:28s} {n_items / t / 1e6:9.1f} M{unit}/s   ratio {t / ours:6.2f}x")


def liquid():
    """liquid-dsp through ctypes, or None when the library is not installed."""
    path = ctypes.util.find_library("liquid")
    if path is None:
        return None
    try:
        return ctypes.CDLL(path)
    except OSError:
        return None


def complex_noise(n, seed=1):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


@contextlib.contextmanager
def chromium_browser():
    """Debian's Chromium driven by Playwright, or None (after a line saying why) when
    either is missing."""
    chromium = shutil.which("chromium")
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        chromium = None
    if chromium is None:
        print("skipped: needs the view extra (playwright) and Debian's chromium")
        yield None
        return
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium)
        try:
            yield browser
        finally:
            browser.close()
