// Log-domain feedback automatic gain control: a gain applied to each sample,
// an EMA power detector and a dB integrator driving the output power toward
// ref_db. Per-sample path (step) and decimated block path (steps) share one
// record; both report the loop to an optional telemetry context.
#pragma once
#include <cstddef>
#include <cstdint>

#include "autogain/vx_tlm/vx_tlm_core.hpp"
#include "core/numerics.hpp"

namespace vx {

struct autogain_t {
    double ref_db;                // target output power, dB
    double loop_bw;               // loop noise bandwidth, cycles/sample
    double alpha;                 // detector EMA coefficient
    uint64_t decim;               // block path chunk length (0 acts as 1)
    double clip_db;               // output clip level, dB
    uint64_t gain_update_period;  // per-sample path: samples per loop update (0 acts as 1)
    double gain_db;               // loop integrator: the commanded gain
    double p_avg;                 // detector state, linear power
    double g_last;                // linear gain applied to the latest sample
    uint64_t since_update;        // per-sample path: samples since the last loop update
    float clip_lin;               // clip amplitude held by the per-sample path
    vx_tlm_t* tlm;                // borrowed telemetry context, or null
    uint32_t probe_gain;
    uint32_t probe_level;
};

inline constexpr double AUTOGAIN_POWER_CEIL = 0x1p257;

// 10^(x_db/20) by a 4th-order polynomial on the fractional octave; saturates
// to 0 below about -6158 dB (and for NaN) and to 2^1023·p above.
double autogain_fast_db_to_gain(double x_db);
// 10·log10(p + 1e-30) within 0.01 dB, the argument clamped to [1e-30, 2^257].
double autogain_fast_power_to_db(double p);

autogain_t* autogain_create(double ref_db, double loop_bw, double alpha);
void autogain_reset(autogain_t* a);
cf32 autogain_step(autogain_t* a, cf32 x);
// y may be the same memory as x.
void autogain_steps(autogain_t* a, const cf32* x, cf32* y, uint64_t n);
double autogain_applied_gain_db(const autogain_t* a);

// The loop gain and the settable configuration, stored as given.
inline double autogain_gain_db(const autogain_t* a) { return a->gain_db; }
inline double autogain_ref_db(const autogain_t* a) { return a->ref_db; }
inline void autogain_set_ref_db(autogain_t* a, double v) { a->ref_db = v; }
inline double autogain_loop_bw(const autogain_t* a) { return a->loop_bw; }
inline void autogain_set_loop_bw(autogain_t* a, double v) { a->loop_bw = v; }
inline double autogain_alpha(const autogain_t* a) { return a->alpha; }
inline void autogain_set_alpha(autogain_t* a, double v) { a->alpha = v; }
inline uint64_t autogain_decim(const autogain_t* a) { return a->decim; }
inline void autogain_set_decim(autogain_t* a, uint64_t v) { a->decim = v; }
inline double autogain_clip_db(const autogain_t* a) { return a->clip_db; }
inline void autogain_set_clip_db(autogain_t* a, double v) { a->clip_db = v; }
inline uint64_t autogain_gain_update_period(const autogain_t* a) { return a->gain_update_period; }
inline void autogain_set_gain_update_period(autogain_t* a, uint64_t v) { a->gain_update_period = v; }
// ctx null detaches. prefix null means "autogain". 0 or -4.
int autogain_set_telemetry(autogain_t* a, vx_tlm_t* ctx, const char* prefix, uint32_t decim);
// Samples the per-sample loop needs to come within tol_db of gain_err_db dB
// of gain; 0 for invalid arguments or when it does not settle.
uint64_t autogain_settling_samples(double loop_bw, double alpha, double gain_err_db,
                                   double tol_db);
size_t autogain_state_bytes(const autogain_t* a);
void autogain_get_state(const autogain_t* a, uint8_t* dst);
int autogain_set_state(autogain_t* a, const uint8_t* src, size_t len);
void autogain_free(autogain_t* a);

}  // namespace vx
