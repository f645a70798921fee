// Software spectrum analyzer: mixes the display centre to DC, decimates to
// fs_out = min(fs, 1.28 span), averages navg windowed, zero-padded power
// spectra per frame and emits the central display bins in dBFS + offset.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

struct specan_t;

enum : unsigned { SPECAN_WINDOW_HANN = 0, SPECAN_WINDOW_KAISER = 1 };
// Window names by code.
inline constexpr const char* SPECAN_WINDOW_NAMES[] = {"hann", "kaiser"};

// Null when a number is not finite, rbw, span or fs is not positive, navg is
// 0, the window code is unknown, the sizes do not fit, or memory runs out.
// bits > 0 makes the reference 2^(bits - 1) instead of full_scale.
specan_t* specan_create(double fs, double span, double rbw, double src_center, double center,
                        double offset_db, double full_scale, int bits, unsigned window,
                        uint64_t navg);
// Beyond the documented chain and frames.
struct specan_options {
    // A bench chain: decimation by a power of two to at least 1.28 span through
    // a sharp final filter (nothing outside the span folds into it), and for
    // "kaiser" a segment long enough that the window spans >= 2 bins of rbw.
    bool bench = false;
    // Each display bin divided by the chain's power response there, so tones
    // and noise read their true level across the span (for segments of 16
    // samples or more; shorter windows smear the response across the span).
    bool flatten = false;
};
// The sizes an analyzer of these settings has, without building one; false
// (and why) where they cannot be built.
struct specan_geometry_t {
    double fs_out;
    uint64_t n, nfft, display_size, crop_start;
    int decimation_log2;  // bench: fs_out = fs / 2^decimation_log2
    double segment_bins;  // n is the power of two at or above segment_bins * fs_out / rbw
};
bool specan_geometry(double fs, double span, double rbw, unsigned window, uint64_t navg,
                     specan_options options, specan_geometry_t* g, refusal_t* why = nullptr);
// False (and why) where specan_create_ex refuses the numbers: the geometry's
// rules, a centre that is not finite, or a reference psd_check_reference refuses.
bool specan_check(double fs, double span, double rbw, double src_center, double center,
                  double full_scale, int bits, unsigned window, uint64_t navg,
                  specan_options options, refusal_t* why);
specan_t* specan_create_ex(double fs, double span, double rbw, double src_center, double center,
                           double offset_db, double full_scale, int bits, unsigned window,
                           uint64_t navg, specan_options options);
// Feeds count samples; writes min(display size, cap) dB values and returns
// that count when a frame is complete, else 0.
uint64_t specan_execute(specan_t* s, const cf32* x, uint64_t count, float* out, uint64_t cap);
// New display centre: phase-continuous retune; pending samples are dropped.
void specan_retune(specan_t* s, double center);
void specan_reset(specan_t* s);
size_t specan_state_bytes(const specan_t* s);
void specan_get_state(const specan_t* s, uint8_t* dst);
// Refuses (-4) a wrong header or length, a pending count above n * navg or a
// refused nested blob; nothing changes then.
int specan_set_state(specan_t* s, const uint8_t* src, size_t len);
void specan_free(specan_t* s);

double specan_fs_out(const specan_t* s);
double specan_span(const specan_t* s);
double specan_rbw(const specan_t* s);  // effective: fs_out * enbw / n
double specan_center(const specan_t* s);
double specan_beta(const specan_t* s);
uint64_t specan_n(const specan_t* s);
uint64_t specan_nfft(const specan_t* s);
uint64_t specan_navg(const specan_t* s);
uint64_t specan_display_size(const specan_t* s);
uint64_t specan_crop_start(const specan_t* s);
bool specan_bench(const specan_t* s);
bool specan_flatten(const specan_t* s);
// Input samples of history behind one decimated sample (0 without stages).
uint64_t specan_warm_up(const specan_t* s);

}  // namespace vx
