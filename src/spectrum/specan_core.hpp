// Software spectrum analyzer: mixes the display centre to DC, decimates to
// fs_out = min(fs, 1.28 span), averages navg windowed, zero-padded power
// spectra per frame and emits the central display bins in dBFS + offset.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"

namespace vx {

struct specan_t;

enum : unsigned { SPECAN_WINDOW_HANN = 0, SPECAN_WINDOW_KAISER = 1 };

// Null when a number is not finite, rbw, span or fs is not positive, navg is
// 0, the window code is unknown, the sizes do not fit, or memory runs out.
// bits > 0 makes the reference 2^(bits - 1) instead of full_scale.
specan_t* specan_create(double fs, double span, double rbw, double src_center, double center,
                        double offset_db, double full_scale, int bits, unsigned window,
                        uint64_t navg);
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

}  // namespace vx
