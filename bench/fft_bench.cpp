// Times the FFT engine and FFTW's single-precision plans on the same data.
// Prints one line per size: n, then for the forward and the inverse
// transform our ns per transform, FFTW's ns per transform (FFTW_MEASURE plan)
// and the largest difference between the two relative to the largest bin. Used by bench_fft.py; FFTW is linked only into this program.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "spectrum/fft.hpp"

namespace {

// Best time per call of each function. The two are timed in alternation,
// many short samples each, so that load from other processes on the machine
// hits both alike and the minimum finds the quiet moments. A sample reads the
// clock once per batch of calls (batches of about a microsecond), so that
// the clock's own cost does not weigh on small sizes.
void best_ns_pair(const std::function<void()>& a, const std::function<void()>& b, double& ta,
                  double& tb) {
    using clock = std::chrono::steady_clock;
    const auto batch_for = [](const std::function<void()>& fn) {
        long calls = 0;
        const auto start = clock::now();
        while (clock::now() - start < std::chrono::milliseconds(2)) {
            fn();
            ++calls;
        }
        const double per_call = 2e6 / static_cast<double>(calls);
        return std::max(1L, static_cast<long>(1000.0 / per_call));
    };
    const auto sample = [](const std::function<void()>& fn, long batch) {
        long loops = 0;
        const auto start = clock::now();
        double elapsed = 0;
        do {
            for (long i = 0; i < batch; ++i) fn();
            loops += batch;
            elapsed = std::chrono::duration<double, std::nano>(clock::now() - start).count();
        } while (elapsed < 2e6);
        return elapsed / static_cast<double>(loops);
    };
    const long batch_a = batch_for(a), batch_b = batch_for(b);
    ta = tb = 1e300;
    for (int rep = 0; rep < 25; ++rep) {
        ta = std::min(ta, sample(a, batch_a));
        tb = std::min(tb, sample(b, batch_b));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<unsigned long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
    if (sizes.empty())
        for (unsigned long n = 256; n <= 16384; n *= 2) sizes.push_back(n);
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    for (unsigned long n : sizes) {
        std::printf("%lu", n);
        for (int sign : {-1, 1}) {
            auto* in = static_cast<vx::cf32*>(fftwf_malloc(n * sizeof(vx::cf32)));
            auto* out = static_cast<vx::cf32*>(fftwf_malloc(n * sizeof(vx::cf32)));
            auto* fin = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
            auto* fout = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
            fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), fin, fout,
                                                sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD,
                                                FFTW_MEASURE);
            for (unsigned long j = 0; j < n; ++j) {
                in[j] = vx::cf32(g(rng), g(rng));
                fin[j][0] = in[j].real();
                fin[j][1] = in[j].imag();
            }
            vx::fft_t* f = vx::fft_create(n, sign);
            double ours, fftw;
            best_ns_pair([&] { vx::fft_execute(f, in, out, n); }, [&] { fftwf_execute(plan); },
                         ours, fftw);
            double diff = 0, peak = 0;
            for (unsigned long k = 0; k < n; ++k) {
                diff = std::max(diff, double(std::abs(out[k] - vx::cf32(fout[k][0], fout[k][1]))));
                peak = std::max(peak, double(std::abs(out[k])));
            }
            std::printf(" %.1f %.1f %.3g", ours, fftw, diff / peak);
            vx::fft_free(f);
            fftwf_destroy_plan(plan);
            fftwf_free(in);
            fftwf_free(out);
            fftwf_free(fin);
            fftwf_free(fout);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
