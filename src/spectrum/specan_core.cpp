#include "spectrum/specan_core.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <utility>
#include <cstring>
#include <limits>
#include <vector>

#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"
#include "spectrum/ddc.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/psd_core.hpp"
#include "spectrum/window.hpp"

namespace vx {

namespace {
constexpr double kSpanToRate = 1.28;
constexpr double kHalfSpanBins = 0.390625;  // 0.5 / 1.28
constexpr double kBenchKaiserBins = 2.0;     // the bench window's least ENBW, in bins
constexpr int kMaxBenchLog2 = 40;
constexpr size_t kGainGrid = 257;            // chain response points, centre to edge
// Shorter segments have a window so wide that a bin's reading mixes the
// response over much of the span: no per-bin correction is right for them.
constexpr uint64_t kFlattenMinN = 16;
}  // namespace

struct specan_t {
    double fs = 0, span = 0, rbw = 0, src_center = 0, center = 0, offset_db = 0;
    double fs_out = 0;
    uint64_t n = 0, nfft = 0, navg = 0;
    double beta = 0;
    uint64_t disp_n = 0, crop_start = 0;
    specan_options options;
    std::vector<float> flat;    // per display bin: 1 / chain power response
    float input_gain = 1.0f;  // 1 / reference: the stages see full scale as 1
    ddc_t* ddc = nullptr;
    psd_t* psd = nullptr;
    std::vector<cf32> scaled;   // normalised (and, bench, mixed) input
    // Bench: the mixing oscillator, in double (the Ddc's table oscillator then
    // runs at 0 Hz, which is exact): phase in cycles, [0, 1).
    double mix_phase = 0.0;
    std::vector<cf32> dec_buf;  // one call's Ddc output
    std::vector<cf32> pending;  // decimated samples waiting for a frame
    uint64_t pending_count = 0;
    std::vector<float> frame_buf;  // nfft power values
};

static double mix_freq(const specan_t* s) { return (s->src_center - s->center) / s->fs; }

// The chain's response, sampled from the centre to the display edge, spread
// over the display bins (linear between grid points; the response is even).
static bool build_flat(specan_t* s) {
    const uint64_t m = (s->disp_n - 1) / 2;
    if (!try_alloc([&] { s->flat.assign(s->disp_n, 1.0f); })) return false;
    if (m == 0) return true;
    const ddc_chain_t* chain = ddc_chain(s->ddc);
    const double edge = static_cast<double>(m) * s->fs_out / static_cast<double>(s->nfft) / s->fs;
    double grid[kGainGrid];
    for (size_t j = 0; j < kGainGrid; ++j)
        grid[j] = ddc_chain_power_gain(chain, edge * static_cast<double>(j) / (kGainGrid - 1));
    for (uint64_t i = 0; i < s->disp_n; ++i) {
        const double d = static_cast<double>(i > m ? i - m : m - i);
        const double pos = d / static_cast<double>(m) * (kGainGrid - 1);
        const size_t j = std::min(static_cast<size_t>(pos), kGainGrid - 2);
        const double t = pos - static_cast<double>(j);
        const double g = grid[j] + (grid[j + 1] - grid[j]) * t;
        s->flat[i] = g > 1e-6 ? static_cast<float>(1.0 / g) : 1e6f;
    }
    return true;
}

specan_t* specan_create(double fs, double span, double rbw, double src_center, double center,
                        double offset_db, double full_scale, int bits, unsigned window,
                        uint64_t navg) {
    return specan_create_ex(fs, span, rbw, src_center, center, offset_db, full_scale, bits,
                            window, navg, specan_options{});
}

bool specan_geometry(double fs, double span, double rbw, unsigned window, uint64_t navg,
                     specan_options options, specan_geometry_t* g, refusal_t* why) {
    const std::pair<const char*, double> rates[] = {{"fs", fs}, {"span", span}, {"rbw", rbw}};
    for (const auto& [name, v] : rates)
        if (!(v > 0) || !std::isfinite(v))
            return refuse(why, "%s must be a positive finite number of Hz, got %.15g", name, v);
    if (navg == 0) return refuse(why, "navg must be at least 1, got 0");
    if (window > SPECAN_WINDOW_KAISER) return refuse(why, "window code %u is unknown", window);
    specan_geometry_t r{};
    r.fs_out = std::min(fs, kSpanToRate * span);
    if (options.bench) {
        r.fs_out = fs;
        while (r.decimation_log2 < kMaxBenchLog2 && r.fs_out / 2 >= kSpanToRate * span) {
            r.fs_out /= 2;
            ++r.decimation_log2;
        }
    }
    r.segment_bins = options.bench && window == SPECAN_WINDOW_KAISER ? kBenchKaiserBins : 1.0;
    const double bins = std::ceil(r.segment_bins * r.fs_out / rbw);
    r.n = bins <= static_cast<double>(PSD_MAX_NFFT / 2)
              ? std::max<uint64_t>(2, next_pow_two(static_cast<uint64_t>(bins)))
              : 0;
    r.nfft = next_pow_two(2 * r.n);
    if (r.n == 0 || r.nfft > PSD_MAX_NFFT)
        return refuse(why, "rbw %.15g Hz needs a transform beyond the analyzer's largest; "
                           "valid: rbw >= %.15g Hz for this fs and span",
                      rbw, r.segment_bins * r.fs_out / static_cast<double>(PSD_MAX_NFFT / 2));
    // The pending group and the whole state blob must fit the blob's 32-bit length.
    const uint64_t most_navg = (std::numeric_limits<uint32_t>::max() / 8) / r.n;
    if (navg > most_navg)
        return refuse(why, "navg %llu makes a frame too large; valid: 1 .. %llu for this rbw",
                      static_cast<unsigned long long>(navg),
                      static_cast<unsigned long long>(most_navg));
    // Half the display in output bins: the span, or the 1.28 rule's share of
    // fs_out when fs is too low for the span.
    const double half = options.bench ? std::min(span / 2, kHalfSpanBins * r.fs_out) / r.fs_out
                                      : kHalfSpanBins;
    const uint64_t w = static_cast<uint64_t>(std::lround(static_cast<double>(r.nfft) * half));
    const uint64_t m = std::min((r.nfft - 1) / 2, w);
    r.display_size = 2 * m + 1;
    r.crop_start = r.nfft / 2 - m;
    *g = r;
    return true;
}

bool specan_check(double fs, double span, double rbw, double src_center, double center,
                  double full_scale, int bits, unsigned window, uint64_t navg,
                  specan_options options, refusal_t* why) {
    specan_geometry_t g;
    if (!specan_geometry(fs, span, rbw, window, navg, options, &g, why)) return false;
    const std::pair<const char*, double> centres[] = {{"src_center", src_center},
                                                      {"center", center}};
    for (const auto& [name, v] : centres)
        if (!std::isfinite(v)) return refuse(why, "%s must be finite, got %.15g", name, v);
    return psd_check_reference(full_scale, bits, why);
}

specan_t* specan_create_ex(double fs, double span, double rbw, double src_center, double center,
                           double offset_db, double full_scale, int bits, unsigned window,
                           uint64_t navg, specan_options options) {
    specan_geometry_t g;
    if (!specan_check(fs, span, rbw, src_center, center, full_scale, bits, window, navg, options,
                      nullptr) ||
        !specan_geometry(fs, span, rbw, window, navg, options, &g))
        return nullptr;
    const double fs_out = g.fs_out;
    const uint64_t n = g.n, nfft = g.nfft;

    specan_t* s = make_core<specan_t>();
    if (s == nullptr) return nullptr;
    s->fs = fs;
    s->span = span;
    s->rbw = rbw;
    s->src_center = src_center;
    s->center = center;
    s->offset_db = offset_db;
    s->fs_out = fs_out;
    s->n = n;
    s->nfft = nfft;
    s->navg = navg;
    s->beta = window == SPECAN_WINDOW_KAISER
                  ? window_kaiser_trim(n, std::max(1.0, static_cast<double>(n) * rbw / fs_out))
                  : 0.0;
    s->options = options;
    s->disp_n = g.display_size;
    s->crop_start = g.crop_start;

    if (options.bench) {
        const double edge = static_cast<double>(nfft / 2 - g.crop_start) / static_cast<double>(nfft);
        const ddc_plan_t plan = ddc_plan_bench(g.decimation_log2, edge);
        s->ddc = plan.num_stages == 0 && g.decimation_log2 > 0
                     ? nullptr
                     : ddc_create_plan(0.0, fs_out / fs, plan);
    } else {
        s->ddc = ddc_create(mix_freq(s), fs_out / fs);
    }
    s->psd = psd_create(n, fs_out, window, static_cast<float>(s->beta), 2, full_scale, bits);
    bool ok = s->ddc != nullptr && s->psd != nullptr;
    if (ok) {
        s->input_gain = static_cast<float>(1.0 / psd_full_scale(s->psd));
        ok = try_alloc([&] {
            s->frame_buf.resize(nfft);
            s->pending.resize(n * navg);
        });
    }
    if (ok && options.flatten && n >= kFlattenMinN) ok = build_flat(s);
    if (!ok || psd_nfft(s->psd) != nfft || !(s->input_gain > 0.0f) ||
        !std::isfinite(s->input_gain)) {
        specan_free(s);
        return nullptr;
    }
    return s;
}

static bool grow(std::vector<cf32>& v, uint64_t n) {
    if (v.size() >= n) return true;
    if (!try_alloc([&] { v.resize(n); })) return false;
    return true;
}

// y = x * gain * exp(j 2 pi phase), the phase advancing by the mixing
// frequency per sample. The oscillator is exact at the start of every run of
// kMixRun samples and rotates in double within it, so its spurs stay far below
// what the display can show.
static void mix_precise(specan_t* s, const cf32* x, uint64_t count, cf32* y) {
    constexpr uint64_t kMixRun = 1024;
    const double f = mix_freq(s);
    const double g = s->input_gain;
    const std::complex<double> step = std::polar(1.0, 2.0 * std::numbers::pi * f);
    for (uint64_t i = 0; i < count; i += kMixRun) {
        const uint64_t m = std::min(kMixRun, count - i);
        std::complex<double> z = std::polar(g, 2.0 * std::numbers::pi * s->mix_phase);
        for (uint64_t j = 0; j < m; ++j) {
            const std::complex<double> v = std::complex<double>(x[i + j]) * z;
            y[i + j] = cf32(static_cast<float>(v.real()), static_cast<float>(v.imag()));
            z *= step;
        }
        const double p = s->mix_phase + f * static_cast<double>(m);
        s->mix_phase = p - std::floor(p);
    }
}

// Large blocks go through the mixer and the decimator in chunks of this many
// input samples, so their buffers stay cache-sized whatever the caller's block.
constexpr uint64_t FRONT_CHUNK = 4096;

// A chunk as the Ddc takes it: normalised and, on the bench, mixed.
static const cf32* front(specan_t* s, const cf32* x, uint64_t count) {
    const bool mixing = s->options.bench && mix_freq(s) != 0.0;
    if (mixing) {
        mix_precise(s, x, count, s->scaled.data());
        return s->scaled.data();
    }
    if (s->input_gain != 1.0f) {
        const float g = s->input_gain;
        for (uint64_t i = 0; i < count; ++i) s->scaled[i] = cf32{x[i].real() * g, x[i].imag() * g};
        return s->scaled.data();
    }
    return x;
}

// One chunk into the pending decimated samples. Only the newest complete group
// is ever analysed, so older complete groups are dropped as they pile up; whole
// groups go, so the grouping of what stays is unchanged.
static bool take_chunk(specan_t* s, const cf32* x, uint64_t count) {
    x = front(s, x, count);
    const uint64_t k = ddc_execute(s->ddc, x, count, s->dec_buf.data(), s->dec_buf.size());
    const uint64_t G = s->n * s->navg;
    if (!grow(s->pending, std::max(s->pending_count + k, G))) return false;
    std::memcpy(s->pending.data() + s->pending_count, s->dec_buf.data(), k * sizeof(cf32));
    s->pending_count += k;
    if (s->pending_count >= 2 * G) {
        const uint64_t drop = (s->pending_count / G - 1) * G;
        std::memmove(s->pending.data(), s->pending.data() + drop,
                     (s->pending_count - drop) * sizeof(cf32));
        s->pending_count -= drop;
    }
    return true;
}

// Where the decimator is one CIC the call's decimated count is known before
// it runs, and so is every sample the group rule will drop: all before the
// newest complete group. The inputs that make only those run through the Ddc
// without being written (its state moves on as ever); the pending samples go
// too. Returns the inputs so taken.
static uint64_t skip_dropped(specan_t* s, const cf32* x, uint64_t count, uint64_t chunk) {
    uint32_t R = 0, phase = 0;
    if (s->options.bench || !ddc_single_cic(s->ddc, &R, &phase)) return 0;
    const uint64_t G = s->n * s->navg;
    const uint64_t total = s->pending_count + (phase + count) / R;
    if (total < G) return 0;
    const uint64_t shown = (total / G - 1) * G;  // where the newest complete group starts
    if (shown <= s->pending_count) return 0;
    const uint64_t inputs = (shown - s->pending_count) * R - phase;
    for (uint64_t at = 0; at < inputs; at += chunk) {
        const uint64_t m = std::min(chunk, inputs - at);
        ddc_execute(s->ddc, front(s, x + at, m), m, s->dec_buf.data(), 0);
    }
    s->pending_count = 0;
    return inputs;
}

uint64_t specan_execute(specan_t* s, const cf32* x, uint64_t count, float* out, uint64_t cap) {
    if (s == nullptr || x == nullptr || count == 0) return 0;
    const uint64_t chunk = std::min(count, FRONT_CHUNK);
    if (!grow(s->dec_buf, chunk) || !grow(s->scaled, chunk)) return 0;
    for (uint64_t at = skip_dropped(s, x, count, chunk); at < count; at += chunk)
        if (!take_chunk(s, x + at, std::min(chunk, count - at))) return 0;
    const uint64_t G = s->n * s->navg;
    if (s->pending_count < G) return 0;

    const uint64_t F = s->pending_count / G;
    psd_reset(s->psd);
    psd_execute(s->psd, s->pending.data() + (F - 1) * G, G);
    const uint64_t rest = s->pending_count - F * G;
    if (rest) std::memmove(s->pending.data(), s->pending.data() + F * G, rest * sizeof(cf32));
    s->pending_count = rest;

    psd_read(s->psd, s->frame_buf.data(), s->nfft);
    const uint64_t r = std::min(s->disp_n, cap);
    if (r == 0 || out == nullptr) return 0;
    const float offset = static_cast<float>(s->offset_db);
    const float* p = s->frame_buf.data() + s->crop_start;
    if (!s->flat.empty()) {
        const float* g = s->flat.data();
        for (uint64_t i = 0; i < r; ++i) out[i] = offset + 10.0f * std::log10(p[i] * g[i] + 1e-20f);
    } else {
        for (uint64_t i = 0; i < r; ++i) out[i] = offset + 10.0f * std::log10(p[i] + 1e-20f);
    }
    return r;
}

void specan_retune(specan_t* s, double center) {
    s->center = center;
    if (!s->options.bench) ddc_set_freq(s->ddc, mix_freq(s));
    s->pending_count = 0;
}

void specan_reset(specan_t* s) {
    ddc_reset(s->ddc);
    s->mix_phase = 0.0;
    psd_reset(s->psd);
    s->pending_count = 0;
}

namespace {
// The DDC and PSD blobs, then the decimated samples waiting for a frame,
// padded to a whole group.
struct SpecanBlob {
    static constexpr char kMagic[4] = {'S', 'P', 'A', 'N'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class S>
    static void fields(Io& io, S& s) {
        const uint64_t group = s.n * s.navg;
        io.nested(s.ddc, kDdcState);
        io.nested(s.psd, kPsdState);
        if (s.options.bench) io.f64(s.mix_phase, [](double p) { return p >= 0.0 && p < 1.0; });
        const uint64_t pending = io.u64(s.pending_count, blob::at_most(group));
        io.cf32s(s.pending.data(), pending);
        io.zeros(8 * (group - pending));
    }
};
}  // namespace

size_t specan_state_bytes(const specan_t* s) { return blob::state_bytes<SpecanBlob>(*s); }

void specan_get_state(const specan_t* s, uint8_t* dst) { blob::get_state<SpecanBlob>(*s, dst); }

int specan_set_state(specan_t* s, const uint8_t* src, size_t len) {
    return blob::set_state<SpecanBlob>(*s, src, len);
}

void specan_free(specan_t* s) {
    if (s == nullptr) return;
    ddc_free(s->ddc);
    psd_free(s->psd);
    delete s;
}

double specan_fs_out(const specan_t* s) { return s->fs_out; }
double specan_span(const specan_t* s) { return s->span; }
double specan_rbw(const specan_t* s) {
    return s->fs_out * psd_enbw(s->psd) / static_cast<double>(s->n);
}
double specan_center(const specan_t* s) { return s->center; }
double specan_beta(const specan_t* s) { return s->beta; }
uint64_t specan_n(const specan_t* s) { return s->n; }
uint64_t specan_nfft(const specan_t* s) { return s->nfft; }
uint64_t specan_navg(const specan_t* s) { return s->navg; }
uint64_t specan_display_size(const specan_t* s) { return s->disp_n; }
uint64_t specan_crop_start(const specan_t* s) { return s->crop_start; }
bool specan_bench(const specan_t* s) { return s->options.bench; }
bool specan_flatten(const specan_t* s) { return s->options.flatten; }
uint64_t specan_warm_up(const specan_t* s) { return ddc_chain_warm_up(ddc_chain(s->ddc)); }

}  // namespace vx
