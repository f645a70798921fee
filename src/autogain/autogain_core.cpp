/*
 * Automatic gain control for complex float samples: the gained output's power is averaged
 * exponentially and gain_db moves toward ref_db by the dB error times a loop constant, each output
 * then being clipped to the clip level. autogain_step updates every gain_update_period samples and
 * caches the linear gain in g_last; autogain_steps updates once per decim-sample chunk, ramping
 * the gain across each chunk, and leaves the last applied gain in g_last, so both paths can be
 * mixed on one object. The dB conversions work on IEEE-754 bit fields, telemetry receives gain and
 * level after each update, and the whole state round-trips through a blob.
 */
#include "autogain/autogain_core.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/make_core.hpp"
#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {

// Ten eight-byte fields plus the four-byte clip_lin give 84 payload bytes, then 20 zero bytes; one
// fields() list serves reading and writing.
struct AutogainBlob {
    static constexpr char kMagic[4] = {'A', 'U', 'T', ' '};
    static constexpr uint16_t kLayout = 3;
    template <class Io, class A>
    static void fields(Io& io, A& a) {
        io.f64(a.ref_db);
        io.f64(a.loop_bw);
        io.f64(a.alpha);
        io.u64(a.decim);
        io.f64(a.clip_db);
        io.u64(a.gain_update_period);
        io.f64(a.gain_db);
        io.f64(a.p_avg);
        io.f64(a.g_last);
        io.u64(a.since_update);
        io.f32(a.clip_lin);
        io.zeros(4 + 16);
    }
};
constexpr double kDefaultClipDb = 120.0;
constexpr uint64_t kDefaultDecim = 8;

// A period or decimation of 0 acts as 1, so neither path divides by zero or stalls.
uint64_t at_least_one(uint64_t v) { return v > 1 ? v : 1; }

float clip_amplitude(double clip_db) {
    return static_cast<float>(autogain_fast_db_to_gain(clip_db));
}

void emit_probes(autogain_t* a, double level) {
    if (a->tlm == nullptr) return;
    vx_tlm_emit(a->tlm, a->probe_gain, static_cast<float>(a->gain_db));
    vx_tlm_emit(a->tlm, a->probe_level, static_cast<float>(level));
}

// Measures one gained, not yet clipped output (yr, yi): folds its power into
// the average, and every gain_update_period samples updates the gain from it.
void measure_sample(autogain_t* a, float yr, float yi) {
    const uint64_t period = at_least_one(a->gain_update_period);
    const double dr = yr, di = yi;
    const double pw = saturate(dr * dr + di * di, 0.0, AUTOGAIN_POWER_CEIL, AUTOGAIN_POWER_CEIL);
    a->p_avg = ema_step(a->p_avg, pw, a->alpha);
    a->since_update = a->since_update + 1;
    if (a->since_update < period) return;
    const double level = autogain_fast_power_to_db(a->p_avg);
    // Loop step scales with the period: with ref_db 0, level -10 dB, period 1 and loop_bw 0.0025,
    // gain_db rises by 10 × 0.01 = 0.1 dB.
    a->gain_db = (a->ref_db - level) * ((static_cast<double>(period) * 4.0) * a->loop_bw) +
                 a->gain_db;
    a->clip_lin = clip_amplitude(a->clip_db);
    a->since_update = 0;
    emit_probes(a, level);
}

// The gain held by the per-sample path, refreshed at the first sample after an update.
float held_gain(autogain_t* a) {
    // since_update is 0 only right after an update or reset, so the conversion runs once per
    // update; with period 1, every sample.
    if (a->since_update == 0) a->g_last = autogain_fast_db_to_gain(a->gain_db);
    return static_cast<float>(a->g_last);
}

// One chunk of the block path: gains ramp linearly from `from` (exclusive) to
// `from + v·slope`; returns the sum of squares of the 2v output parts in the
// fixed eight-lane order, then clips the outputs to [-t, t].
float gain_chunk(const float* x, float* y, uint64_t v, double from, double slope, float t) {
    const uint64_t parts = 2 * v;
    double step_index = 1.0;  // k + 1, counted in double (exact for any chunk length)
    // Sample k gets from + (k+1)·slope, so the last sample lands exactly on the chunk's target
    // gain.
    for (uint64_t k = 0; k < v; ++k, step_index += 1.0) {
        const float g = static_cast<float>(step_index * slope + from);
        y[2 * k] = g * x[2 * k];
        y[2 * k + 1] = g * x[2 * k + 1];
    }
    float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Whole groups of eight parts go through the lanes, the 0–7 left over serially; v = 5 gives 8
    // in lanes and 2 after.
    const uint64_t whole = parts & ~uint64_t{7};
    for (uint64_t i = 0; i < whole; i += 8)
        for (int l = 0; l < 8; ++l) lane[l] += y[i + l] * y[i + l];
    float sum = ((lane[1] + lane[5]) + (lane[3] + lane[7])) +
                ((lane[0] + lane[4]) + (lane[2] + lane[6]));
    for (uint64_t i = whole; i < parts; ++i) sum += y[i] * y[i];
    cf32* out = reinterpret_cast<cf32*>(y);
    // Clipping follows the sum, so the measured power is that of the unclipped output.
    for (uint64_t k = 0; k < v; ++k) out[k] = square_clip(out[k], t);
    return sum;
}

}  // namespace

double autogain_fast_db_to_gain(double x_db) {
    double a = x_db * 0.16609640474436813;
    // Keeps k+1023 within 0..2046; a NaN or very negative input reaches k = -1023, a zero exponent
    // field and so a gain of 0.
    if (!(std::fabs(a) <= 1023.0)) a = (a < -1023.0 || std::isnan(a)) ? -1023.0 : 1023.0;
    const double k = std::floor(a);
    const double f = a - k;
    const double c = 0.6931471805599453 * f;
    const double p = (((f * 0.028881132523331052 + 0.16666666666666666) * c + 0.5) * c + 1.0) * c +
                     1.0;
    // Biased exponent k+1023 with a zero mantissa is exactly 2^k.
    const uint64_t bits = static_cast<uint64_t>(static_cast<int64_t>(k) + 1023) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return scale * p;
}

double autogain_fast_power_to_db(double p) {
    const double x = saturate(p + 1e-30, 1e-30, AUTOGAIN_POWER_CEIL, AUTOGAIN_POWER_CEIL);
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // e is the unbiased binary exponent and m the mantissa rescaled into [1, 2); a series in u =
    // (m-1)/(m+1) adds the mantissa's share.
    const double e = static_cast<double>(static_cast<int64_t>((bits >> 52) & 0x7ff) - 1023);
    bits = (bits & 0x000fffffffffffffULL) | 0x3ff0000000000000ULL;
    double m;
    std::memcpy(&m, &bits, sizeof m);
    const double u = (m - 1.0) / (m + 1.0);
    return (e + (u * u * 0.3333333333333333 + 1.0) * (u * 2.885390081777927)) * 3.010299956639812;
}

autogain_t* autogain_create(double ref_db, double loop_bw, double alpha) {
    autogain_t* a = make_core<autogain_t>();
    if (a == nullptr) return nullptr;
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    a->decim = kDefaultDecim;
    a->clip_db = kDefaultClipDb;
    a->gain_update_period = 1;
    a->tlm = nullptr;
    a->probe_gain = 0;
    a->probe_level = 0;
    autogain_reset(a);
    return a;
}

void autogain_reset(autogain_t* a) {
    a->gain_db = 0.0;
    a->g_last = 1.0;
    a->since_update = 0;
    a->clip_lin = clip_amplitude(a->clip_db);
    // The average starts at the reference power, so the first update sees zero error; ref_db 0
    // gives p_avg 1.
    a->p_avg = std::pow(10.0, a->ref_db / 10.0);
}

cf32 autogain_step(autogain_t* a, cf32 x) {
    const float g = held_gain(a);
    const float yr = g * x.real();
    const float yi = g * x.imag();
    measure_sample(a, yr, yi);
    return square_clip(cf32{yr, yi}, a->clip_lin);
}

void autogain_steps(autogain_t* a, const cf32* x, cf32* y, uint64_t n) {
    if (n == 0) return;
    // This path never reads gain_update_period and leaves since_update and clip_lin as they are.
    const uint64_t b = at_least_one(a->decim);
    double alpha_c = ema_alpha_decim(a->alpha, b);
    double k_c = ema_alpha_decim(4.0 * a->loop_bw, b);
    const float t = clip_amplitude(a->clip_db);
    // Starts from the gain last applied by either path, so switching paths causes no gain jump.
    double from = a->g_last;
    const float* xf = reinterpret_cast<const float*>(x);
    float* yf = reinterpret_cast<float*>(y);
    for (uint64_t start = 0; start < n; start += b) {
        // Only the last chunk can be short and gets constants for its own length: n = 20 with
        // decim 8 runs chunks of 8, 8 and 4.
        const uint64_t v = n - start < b ? n - start : b;
        if (v != b) {
            alpha_c = ema_alpha_decim(a->alpha, v);
            k_c = ema_alpha_decim(4.0 * a->loop_bw, v);
        }
        // Computed from gain_db before this chunk is measured, so each change reaches the output
        // one chunk later.
        const double to = autogain_fast_db_to_gain(a->gain_db);
        const double slope = (to - from) * (1.0 / static_cast<double>(v));
        const float sum = gain_chunk(xf + 2 * start, yf + 2 * start, v, from, slope, t);
        const double mean = saturate((1.0 / static_cast<double>(v)) * static_cast<double>(sum), 0.0,
                                     AUTOGAIN_POWER_CEIL, AUTOGAIN_POWER_CEIL);
        a->p_avg = ema_step(a->p_avg, mean, alpha_c);
        const double level = autogain_fast_power_to_db(a->p_avg);
        a->gain_db = (a->ref_db - level) * k_c + a->gain_db;
        emit_probes(a, level);
        from = to;
        // Leaving after the final chunk keeps start from being advanced past n.
        if (n - start <= b) break;
    }
    a->g_last = from;
}

double autogain_applied_gain_db(const autogain_t* a) {
    // Reports g_last, the gain actually applied, not the gain_db the loop is heading to.
    return 20.0 * std::log10(saturate(a->g_last, DBL_MIN, DBL_MAX, DBL_MIN));
}

int autogain_set_telemetry(autogain_t* a, vx_tlm_t* ctx, const char* prefix, uint32_t decim) {
    if (ctx == nullptr) {
        a->tlm = nullptr;
        return VX_OK;
    }
    if (prefix == nullptr) prefix = "autogain";
    char gain_name[VX_TLM_NAME_BYTES];
    char level_name[VX_TLM_NAME_BYTES];
    std::snprintf(gain_name, sizeof gain_name, "%s.gain_db", prefix);
    std::snprintf(level_name, sizeof level_name, "%s.level_db", prefix);
    const int gain_id = vx_tlm_register(ctx, gain_name, decim);
    if (gain_id < 0) return VX_ERR_INVALID;
    const int level_id = vx_tlm_register(ctx, level_name, decim);
    if (level_id < 0) return VX_ERR_INVALID;
    a->probe_gain = static_cast<uint32_t>(gain_id);
    a->probe_level = static_cast<uint32_t>(level_id);
    // Set only after both registrations succeed, so a failure keeps the previous attachment.
    a->tlm = ctx;
    return VX_OK;
}

uint64_t autogain_settling_samples(double loop_bw, double alpha, double gain_err_db,
                                   double tol_db) {
    if (!(alpha <= 1.0 && loop_bw > 0.0 && alpha > 0.0 && tol_db > 0.0 &&
          std::isfinite(gain_err_db)))
        return 0;
    if (std::fabs(gain_err_db) <= tol_db) return 1;
    // floor(16 / loop_bw) must fit the counter (and leave room for the +1).
    const double limit = std::floor(16.0 / loop_bw);
    // Also rejects a bound too large for the counter: loop_bw 0.0025 allows 6401 samples, loop_bw
    // 1e-30 returns 0.
    if (!(limit < 0x1p64)) return 0;
    const uint64_t runs = static_cast<uint64_t>(limit) + 1;

    // Simulates on a local object with ref 0 dB and per-sample updates; no caller object is
    // touched.
    autogain_t a{};
    a.ref_db = 0.0;
    a.loop_bw = loop_bw;
    a.alpha = alpha;
    a.decim = kDefaultDecim;
    a.clip_db = kDefaultClipDb;
    a.gain_update_period = 1;
    a.gain_db = 0.0;
    a.p_avg = 1.0;
    a.g_last = 1.0;
    a.clip_lin = clip_amplitude(kDefaultClipDb);
    a.tlm = nullptr;
    // Input sits gain_err_db below the reference, so settling means raising the gain by that much;
    // 20 dB gives amplitude 0.1.
    const float amplitude = static_cast<float>(std::pow(10.0, -0.05 * gain_err_db));
    for (uint64_t i = 1; i <= runs; ++i) {
        const float ge = held_gain(&a) * amplitude;
        // The 0.6/0.8 split has unit magnitude, so the sample power is ge squared.
        measure_sample(&a, ge * 0.6f, ge * 0.8f);
        if (std::fabs(a.gain_db - gain_err_db) <= tol_db) return i;
    }
    return 0;
}

size_t autogain_state_bytes(const autogain_t* a) { return blob::state_bytes<AutogainBlob>(*a); }

void autogain_get_state(const autogain_t* a, uint8_t* dst) {
    blob::get_state<AutogainBlob>(*a, dst);
}

// Restores every field in AutogainBlob, configuration as well as loop state.
int autogain_set_state(autogain_t* a, const uint8_t* src, size_t len) {
    return blob::set_state<AutogainBlob>(*a, src, len);
}

void autogain_free(autogain_t* a) { delete a; }

}  // namespace vx
