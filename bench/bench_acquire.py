"""CarrierAcquisition.steps throughput against a vectorised numpy/scipy search.

Sequential mode on noise (the search never fires), so every block pays the
PSD fold and one test: a forward and an inverse transform and a median. The
peer computes the same per-block statistics in batches with scipy.fft and
numpy. The per-test cost is the sequential time minus the time of the same
feed without tests (non-sequential mode far from its dwell), per block.
"""
import numpy as np
import scipy.fft

from common import best_time, complex_noise, report
from vexmor.acquire import CarrierAcquisition

GEOMETRIES = [
    # name, sample rate, symbol rate, resolution (0: symbol rate / 10)
    ("8 kHz, 1 kbaud (80-sample blocks, nfft 512)", 8000.0, 1000.0, 0.0),
    ("2.048 Msps, 250 kbaud, 1 kHz bins (2048-sample blocks, nfft 8192)", 2.048e6, 250e3, 1e3),
]
N_BLOCKS = 400


class NumpySearch:
    """The per-block ratio of the sequential search, vectorised over blocks."""

    def __init__(self, n_fft, nfft, fs, rs):
        cos = np.cos(np.arange(n_fft) * (2 * np.pi / (n_fft - 1))).astype(np.float32)
        self.w = np.float32(0.5) - np.float32(0.5) * cos
        self.s1sq = float(self.w.astype(np.float64).sum()) ** 2
        b = fs / (rs * nfft)
        t = (np.sinc(b * (np.arange(nfft) - nfft // 2)) ** 2).astype(np.float32)
        self.t_spec = np.conj(scipy.fft.fft(t.astype(np.complex64)))
        self.n_fft, self.nfft = n_fft, nfft

    def ratios(self, x):
        k = x.size // self.n_fft
        seg = x[: k * self.n_fft].reshape(k, self.n_fft) * self.w
        spectra = scipy.fft.fft(seg, n=self.nfft, axis=1)
        power = scipy.fft.fftshift((spectra.real ** 2 + spectra.imag ** 2), axes=1)
        mean = np.cumsum(power, axis=0, dtype=np.float64) / np.arange(1, k + 1)[:, None]
        y = scipy.fft.ifft(scipy.fft.fft((mean / self.s1sq).astype(np.complex64), axis=1)
                           * self.t_spec, axis=1)
        mag = np.abs(y)
        noise = np.partition(mag, self.nfft // 2, axis=1)[:, self.nfft // 2]
        return mag.max(axis=1) / noise


def one_test_peer(nfft, t_spec):
    row = complex_noise(nfft, seed=3).real.astype(np.complex64)

    def run():
        y = scipy.fft.ifft(scipy.fft.fft(row) * t_spec)
        mag = np.abs(y)
        np.partition(mag, nfft // 2)
        return mag.argmax()

    return best_time(run)


def bench(name, fs, rs, res):
    seq = CarrierAcquisition(fs, rs, resolution_hz=res, max_n_blocks=10**9)
    n_fft = round(fs / (res if res > 0 else rs / 10))
    nfft = seq.nfft
    x = complex_noise(n_fft * N_BLOCKS, seed=11)

    def run_seq():
        seq.reset()
        seq.steps(x)

    run_seq()
    assert seq.n_blocks == N_BLOCKS and not seq.ready
    peer = NumpySearch(n_fft, nfft, fs, rs)
    assert peer.ratios(x).max() < 2.0   # noise: far below any threshold, as ours found

    nonseq = CarrierAcquisition(fs, rs, resolution_hz=res, design_snr=0.0, sequential=False)
    assert nonseq.dwell_target > N_BLOCKS

    def run_nonseq():
        nonseq.reset()
        nonseq.steps(x)

    t_seq = best_time(run_seq)
    t_fold = best_time(run_nonseq)
    t_peer = best_time(lambda: peer.ratios(x))
    report(f"steps, {name}", x.size, "samples", t_seq, {"numpy/scipy.fft batch": t_peer})
    per_test = (t_seq - t_fold) / N_BLOCKS
    peer_test = one_test_peer(nfft, peer.t_spec)
    print(f"    per test (fft + ifft + median of {nfft}): {per_test * 1e6:8.1f} us"
          f"   scipy.fft + np.partition {peer_test * 1e6:8.1f} us"
          f"   ratio {peer_test / per_test:6.2f}x")
    print(f"    per block fold without test:            {t_fold / N_BLOCKS * 1e6:8.1f} us")


def main():
    for geometry in GEOMETRIES:
        bench(*geometry)


if __name__ == "__main__":
    main()
