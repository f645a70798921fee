/*
 * Builds and runs a cascade of rate-changing stages (halfbands, CICs, FIR decimators, resamplers)
 * that together change the sample rate by an output/input ratio. ddc_plan turns a ratio into a
 * stage list, and ddc_plan_bench builds an all-FIR list; ddc_chain_create_plan makes the stage
 * objects from either. Execution passes a block through the stages in order, alternating between
 * two scratch buffers for intermediate results, and only the last stage writes to the caller's
 * output. Helpers give the cascade's power response and warm-up length in chain input samples, and
 * the stages' state blobs nest in one chain blob in chain order.
 */
#include "spectrum/ddc_chain.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <new>
#include <vector>

#include "core/blob.hpp"
#include "core/status.hpp"
#include "spectrum/cic.hpp"
#include "spectrum/fir_decim.hpp"
#include "spectrum/halfband.hpp"
#include "spectrum/resampler.hpp"

namespace vx {

namespace {
// CIC factors above this are capped, and a resampler takes the remaining decimation.
constexpr uint32_t kMaxCic = 2048;

// Appends a stage whose FIR fields stay zero; factor is read only for a CIC and ratio only for a
// resampler.
void add(ddc_plan_t& p, int kind, uint32_t factor, double ratio) {
    p.stages[p.num_stages++] = ddc_stage_plan_t{kind, factor, ratio, 0, 0.0, 0.0};
}

void add_fir(ddc_plan_t& p, uint32_t factor, double pass, double stop) {
    p.stages[p.num_stages++] = ddc_stage_plan_t{DDC_STAGE_FIR, 0, 0.0, factor, pass, stop};
}

// Clamping at 11 keeps the shift within 32 bits for the k up to 62 that ddc_plan can pass; e.g. k
// = 12 gives 2048, not 4096.
uint32_t capped_pow2(int k) { return k >= 11 ? kMaxCic : (1u << k); }
}  // namespace

// Owns the stage objects it makes; kind[i] and stage[i] describe the same stage for each i below
// num_stages.
struct ddc_chain_t {
    // The ratio asked for at creation, kept as given for the DDC blob rather than recomputed from
    // the stages.
    double ratio = 1.0;
    // Raised one stage at a time during creation, so a failed build frees only the stages already
    // made.
    int num_stages = 0;
    int kind[DDC_MAX_STAGES] = {};
    void* stage[DDC_MAX_STAGES] = {};
    // Ping-pong scratch for intermediate stage outputs; both buffers hold pp_cap elements.
    std::vector<cf32> buf[2];
    uint64_t pp_cap = 0;
};

// x is output rate over input rate; an empty plan means x is not positive and finite.
ddc_plan_t ddc_plan(double x) {
    ddc_plan_t p{};
    if (!(x > 0.0) || !std::isfinite(x)) return p;
    const double a = 1.0 / x;
    // Upsampling, or decimation by less than 2, has no integer stage to use, so one resampler does
    // it all.
    if (x >= 1.0 || a < 2.0) {
        add(p, DDC_STAGE_RESAMPLER, 0, x);
        return p;
    }
    // a is at least 2 and finite unless x is subnormal; the clamp keeps the
    // integer conversions below defined for any input.
    double b = std::log2(a);
    if (!(b <= 62.0)) b = 62.0;
    const double nearest = std::nearbyint(b);
    // A power of two, up to rounding, takes exact stages: halfbands for 2 and 4, a CIC from 8.
    if (std::fabs(b - nearest) <= 1e-9) {
        const int k = static_cast<int>(nearest);
        double factor;
        if (k == 1) {
            add(p, DDC_STAGE_HALFBAND, 0, 0.0);
            factor = 2.0;
        } else if (k == 2) {
            add(p, DDC_STAGE_HALFBAND, 0, 0.0);
            add(p, DDC_STAGE_HALFBAND, 0, 0.0);
            factor = 4.0;
        } else {
            const uint32_t R = capped_pow2(k);
            add(p, DDC_STAGE_CIC, R, 0.0);
            factor = R;
        }
        // A resampler covers what the integer stages miss; e.g. x = 1/4096 gives k = 12, R capped
        // at 2048, then a resampler of 0.5, while x = 1/8 needs the CIC alone.
        if (a != factor) add(p, DDC_STAGE_RESAMPLER, 0, x * factor);
        return p;
    }
    // Off the powers of two from 8 up, the CIC takes whichever neighbouring power of two leaves
    // the residual nearest 1 on a log scale, ties to the smaller. E.g. x = 1/10: 8 leaves 0.8
    // (log2 -0.32) and 16 leaves 1.6 (0.68), so R = 8, then a 0.8 resampler.
    if (a >= 8.0) {
        const int k = static_cast<int>(std::floor(b));
        const uint32_t d = capped_pow2(k), u = capped_pow2(k + 1);
        const uint32_t R =
            std::fabs(std::log2(d * x)) <= std::fabs(std::log2(u * x)) ? d : u;
        add(p, DDC_STAGE_CIC, R, 0.0);
        const double r = R * x;
        // A residual within 1e-6 of 1 is dropped rather than given a near-unity resampler.
        if (std::fabs(r - 1.0) > 1e-6) add(p, DDC_STAGE_RESAMPLER, 0, r);
        return p;
    }
    add(p, DDC_STAGE_RESAMPLER, 0, x);
    return p;
}

// k is log2 of the total decimation and half the kept edge in cycles per output sample. The plan
// is empty for bad arguments, for k = 0, or when the stages would exceed DDC_MAX_STAGES.
ddc_plan_t ddc_plan_bench(int k, double half) {
    ddc_plan_t p{};
    if (k < 0 || !(half > 0.0) || !(half < 0.5)) return p;
    int ahead = std::max(k - DDC_BENCH_FIR_LOG2, 0);  // log2 of the factor before the last stage
    // One leading stage per two bits of ahead, rounded up, plus the last stage.
    if ((ahead + 1) / 2 + 1 > DDC_MAX_STAGES) return p;
    // The display edge in cycles per input sample of the stage at hand.
    double edge = half / std::ldexp(1.0, k);
    // Leading stages decimate by 4, or by 2 for an odd leftover bit, passing up to edge and
    // stopping at 1/D - edge so that what folds down lands beyond the edge. Multiplying edge by D
    // expresses it in the next stage's slower input rate.
    while (ahead > 0) {
        const int bits = ahead >= 2 ? 2 : 1;
        const double D = 1 << bits;
        add_fir(p, 1u << bits, edge, 1.0 / D - edge);
        edge *= D;
        ahead -= bits;
    }
    // The last stage can stop as late as (1 - half)/D, because content there folds only beyond
    // half at the output. When k is below DDC_BENCH_FIR_LOG2, this stage does the whole
    // decimation.
    const int last = std::min(k, DDC_BENCH_FIR_LOG2);
    if (last > 0) {
        const double D = 1 << last;
        add_fir(p, 1u << last, edge, (1.0 - half) / D);
    }
    return p;
}

// Any kind other than halfband, CIC or FIR is treated as a resampler, as in run_stage.
static void free_stage(int kind, void* s) {
    if (kind == DDC_STAGE_HALFBAND) halfband_free(static_cast<halfband_t*>(s));
    else if (kind == DDC_STAGE_CIC) cic_free(static_cast<cic_t*>(s));
    else if (kind == DDC_STAGE_FIR) fir_decim_free(static_cast<fir_decim_t*>(s));
    else resamp_free(static_cast<resamp_t*>(s));
}

// A plan with zero stages gives a pass-through chain; a stage of unknown kind yields null and
// fails the whole build.
ddc_chain_t* ddc_chain_create_plan(double ratio, const ddc_plan_t& plan) {
    if (!(ratio > 0.0) || plan.num_stages < 0 || plan.num_stages > DDC_MAX_STAGES) return nullptr;
    ddc_chain_t* c = new (std::nothrow) ddc_chain_t;
    if (c == nullptr) return nullptr;
    c->ratio = ratio;
    for (int i = 0; i < plan.num_stages; ++i) {
        const ddc_stage_plan_t& st = plan.stages[i];
        void* obj = nullptr;
        if (st.kind == DDC_STAGE_HALFBAND) obj = halfband_create();
        else if (st.kind == DDC_STAGE_CIC) obj = cic_create(st.cic_factor);
        else if (st.kind == DDC_STAGE_RESAMPLER) obj = resamp_create(st.resamp_ratio);
        else if (st.kind == DDC_STAGE_FIR)
            obj = fir_decim_create(st.fir_factor, st.fir_pass, st.fir_stop, DDC_BENCH_ATTEN_DB);
        if (obj == nullptr) {
            ddc_chain_free(c);
            return nullptr;
        }
        c->kind[i] = st.kind;
        c->stage[i] = obj;
        c->num_stages = i + 1;
    }
    return c;
}

// Unlike create_plan, refuses the empty plan that ddc_plan returns for a bad ratio.
ddc_chain_t* ddc_chain_create(double ratio) {
    const ddc_plan_t plan = ddc_plan(ratio);
    if (plan.num_stages == 0) return nullptr;
    return ddc_chain_create_plan(ratio, plan);
}

static uint64_t run_stage(ddc_chain_t* c, int i, const cf32* x, uint64_t n, cf32* out,
                          uint64_t cap) {
    switch (c->kind[i]) {
        case DDC_STAGE_HALFBAND:
            return halfband_execute(static_cast<halfband_t*>(c->stage[i]), x, n, out, cap);
        case DDC_STAGE_CIC:
            return cic_execute(static_cast<cic_t*>(c->stage[i]), x, n, out, cap);
        case DDC_STAGE_FIR:
            return fir_decim_execute(static_cast<fir_decim_t*>(c->stage[i]), x, n, out, cap);
        default:
            return resamp_execute(static_cast<resamp_t*>(c->stage[i]), x, n, out, cap);
    }
}

// Only grows. The old buffers are released before the new ones are allocated and pp_cap is zeroed
// first, so a failed allocation leaves both empty with pp_cap 0, and the next call retries.
bool ddc_chain_reserve(ddc_chain_t* c, uint64_t n) {
    if (c->pp_cap >= n) return true;
    try {
        c->buf[0].clear();
        c->buf[1].clear();
        c->buf[0].shrink_to_fit();
        c->buf[1].shrink_to_fit();
        c->pp_cap = 0;
        c->buf[0].resize(n);
        c->buf[1].resize(n);
    } catch (...) {
        c->buf[0] = {};
        c->buf[1] = {};
        return false;
    }
    c->pp_cap = n;
    return true;
}

uint64_t ddc_chain_execute(ddc_chain_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    return ddc_chain_execute_from(c, 0, x, n, out, cap);
}

// first lets a caller that ran stage 0 itself feed stage 1 onward. Returns 0 for null pointers, a
// first outside the stages, or a failed reserve.
uint64_t ddc_chain_execute_from(ddc_chain_t* c, int first, const cf32* x, uint64_t n, cf32* out,
                                uint64_t cap) {
    if (c == nullptr || x == nullptr || out == nullptr) return 0;
    if (c->num_stages == 0 && first == 0) {
        const uint64_t k = n < cap ? n : cap;
        std::memcpy(out, x, k * sizeof(cf32));
        return k;
    }
    if (first < 0 || first >= c->num_stages) return 0;
    // Scratch is sized to the block length, and pp_cap is the output room given to every
    // intermediate stage.
    if (!ddc_chain_reserve(c, n)) return 0;
    const int last = c->num_stages - 1;
    if (first == last) return run_stage(c, last, x, n, out, cap);
    const cf32* in = x;
    uint64_t count = n;
    for (int i = first; i < last; ++i) {
        // Stage i writes buf[i & 1] and reads x or the other buffer, so a stage's input and output
        // never alias.
        cf32* dst = c->buf[i & 1].data();
        count = run_stage(c, i, in, count, dst, c->pp_cap);
        in = dst;
    }
    return run_stage(c, last, in, count, out, cap);
}

double ddc_chain_ratio(const ddc_chain_t* c) { return c->ratio; }
int ddc_chain_num_stages(const ddc_chain_t* c) { return c->num_stages; }
int ddc_chain_stage_kind(const ddc_chain_t* c, int i) { return c->kind[i]; }
void* ddc_chain_stage(const ddc_chain_t* c, int i) { return c->stage[i]; }

namespace {
// Fourth-order CIC: the amplitude is (sin(pi nu R) / (R sin(pi nu)))^4, so power is the eighth
// power, with nu in cycles per the stage's input sample; near nu = 0 the limit 1 is returned.
double cic_power_gain(uint32_t R, double nu) {
    const double den = static_cast<double>(R) * std::sin(std::numbers::pi * nu);
    if (std::fabs(den) < 1e-300) return 1.0;
    const double a = std::sin(std::numbers::pi * nu * R) / den;
    return a * a * a * a * a * a * a * a;
}

// The prototype's response at nu cycles per unit (a unit is L prototype
// points), (1/L) sum p[i] exp(-j 2 pi nu (i - centre) / L), the prototype read
// back from the bank (row p, tap k holds point p + L k).
double prototype_power_gain(const resamp_t* r, double nu) {
    const uint64_t L = r->phases, T = r->taps_per_phase;
    // With k outer and p inner, point index p + L k rises by one per step and e stays exp(-j step
    // * index); the centre offset only rotates sum and drops out of the norm.
    const double step = 2.0 * std::numbers::pi * nu / static_cast<double>(L);
    const std::complex<double> rot(std::cos(step), -std::sin(step));
    std::complex<double> e(1.0, 0.0), sum(0.0, 0.0);
    for (uint64_t k = 0; k < T; ++k)
        for (uint64_t p = 0; p < L; ++p) {
            sum += static_cast<double>(r->bank[p * T + k]) * e;
            e *= rot;
        }
    return std::norm(sum) / static_cast<double>(L * L);
}

// nu is in cycles per the resampler's input sample; with phase_inc 0 the one row is a plain FIR
// over input samples.
double resamp_power_gain(const resamp_t* r, double nu) {
    if (r->phase_inc == 0) {  // one row for every output
        std::complex<double> sum(0.0, 0.0);
        for (uint64_t k = 0; k < r->taps_per_phase; ++k)
            sum += static_cast<double>(r->bank[k]) *
                   std::polar(1.0, -2.0 * std::numbers::pi * nu * static_cast<double>(k));
        return std::norm(sum);
    }
    // Decimating, the prototype spans output samples; interpolating, inputs.
    return prototype_power_gain(r, r->interpolating ? nu : nu / r->ratio);
}

// Output rate over input rate of stage i.
double stage_ratio(const ddc_chain_t* c, int i) {
    switch (c->kind[i]) {
        case DDC_STAGE_HALFBAND: return 0.5;
        case DDC_STAGE_CIC: return 1.0 / cic_factor(static_cast<const cic_t*>(c->stage[i]));
        case DDC_STAGE_FIR:
            return 1.0 / fir_decim_factor(static_cast<const fir_decim_t*>(c->stage[i]));
        default: return static_cast<const resamp_t*>(c->stage[i])->ratio;
    }
}
}  // namespace

// nu is in cycles per chain input sample, and dividing by each stage's ratio puts it in the next
// stage's input units; e.g. 0.01 before a halfband is 0.02 after.
double ddc_chain_power_gain(const ddc_chain_t* c, double nu) {
    double g = 1.0;
    for (int i = 0; i < c->num_stages; ++i) {
        const void* s = c->stage[i];
        switch (c->kind[i]) {
            case DDC_STAGE_HALFBAND: g *= halfband_power_gain(nu); break;
            case DDC_STAGE_CIC: g *= cic_power_gain(cic_factor(static_cast<const cic_t*>(s)), nu); break;
            case DDC_STAGE_FIR: g *= fir_decim_power_gain(static_cast<const fir_decim_t*>(s), nu); break;
            default: g *= resamp_power_gain(static_cast<const resamp_t*>(s), nu); break;
        }
        nu /= stage_ratio(c, i);
    }
    return g;
}

// Sums each stage's impulse span in chain input samples; inputs_per_sample counts the chain inputs
// per input sample of stage i. E.g. a halfband then CIC 8: 35 + 4 * 8 * 2 = 99.
uint64_t ddc_chain_warm_up(const ddc_chain_t* c) {
    double inputs_per_sample = 1.0, total = 0.0;
    for (int i = 0; i < c->num_stages; ++i) {
        const void* s = c->stage[i];
        double span;  // the stage's impulse response, in its own input samples
        switch (c->kind[i]) {
            case DDC_STAGE_HALFBAND: span = 35; break;
            case DDC_STAGE_CIC: span = 4.0 * cic_factor(static_cast<const cic_t*>(s)); break;
            case DDC_STAGE_FIR: span = fir_decim_taps(static_cast<const fir_decim_t*>(s)); break;
            default: {
                const resamp_t* r = static_cast<const resamp_t*>(s);
                // When decimating, the taps per phase span output samples, so dividing by ratio
                // converts them to inputs.
                span = static_cast<double>(r->taps_per_phase) / (r->interpolating ? 1.0 : r->ratio);
            }
        }
        total += span * inputs_per_sample;
        inputs_per_sample /= stage_ratio(c, i);
    }
    return static_cast<uint64_t>(std::ceil(total));
}

// The scratch buffers carry nothing between calls, so only the stages are reset.
void ddc_chain_reset(ddc_chain_t* c) {
    for (int i = 0; i < c->num_stages; ++i) {
        if (c->kind[i] == DDC_STAGE_HALFBAND) halfband_reset(static_cast<halfband_t*>(c->stage[i]));
        else if (c->kind[i] == DDC_STAGE_CIC) cic_reset(static_cast<cic_t*>(c->stage[i]));
        else if (c->kind[i] == DDC_STAGE_FIR) fir_decim_reset(static_cast<fir_decim_t*>(c->stage[i]));
        else resamp_reset(static_cast<resamp_t*>(c->stage[i]));
    }
}

namespace {
// The stages' own blobs, in chain order.
struct ChainBlob {
    static constexpr char kMagic[4] = {'R', 'C', 'V', 'T'};
    static constexpr uint16_t kLayout = 2;
    template <class Io, class C>
    static void fields(Io& io, C& c) {
        for (int i = 0; i < c.num_stages; ++i) {
            void* s = c.stage[i];
            if (c.kind[i] == DDC_STAGE_HALFBAND)
                io.nested(static_cast<halfband_t*>(s), kHalfbandState);
            else if (c.kind[i] == DDC_STAGE_CIC)
                io.nested(static_cast<cic_t*>(s), kCicState);
            else if (c.kind[i] == DDC_STAGE_FIR)
                io.nested(static_cast<fir_decim_t*>(s), kFirDecimState);
            else
                io.nested(static_cast<resamp_t*>(s), kResampState);
        }
    }
};
}  // namespace

size_t ddc_chain_state_bytes(const ddc_chain_t* c) { return blob::state_bytes<ChainBlob>(*c); }

void ddc_chain_get_state(const ddc_chain_t* c, uint8_t* dst) {
    blob::get_state<ChainBlob>(*c, dst);
}

int ddc_chain_set_state(ddc_chain_t* c, const uint8_t* src, size_t len) {
    return blob::set_state<ChainBlob>(*c, src, len);
}

bool ddc_chain_state_valid(const ddc_chain_t* c, const uint8_t* src, size_t len) {
    return blob::state_valid<ChainBlob>(*c, src, len);
}

// Frees only the num_stages stages made, so it also serves a partly built chain.
void ddc_chain_free(ddc_chain_t* c) {
    if (c == nullptr) return;
    for (int i = 0; i < c->num_stages; ++i) free_stage(c->kind[i], c->stage[i]);
    delete c;
}

}  // namespace vx
