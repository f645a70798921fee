// Kaiser window and Kaiser-windowed-sinc lowpass design.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vx {

// Modified Bessel function of the first kind, order 0 (series, at most 40 terms).
double bessel_i0(double x);

// Symmetric n-point Kaiser window for shape beta, written as float32.
void kaiser_window(float* w, size_t n, float beta);

// Kaiser's empirical shape parameter for a stopband attenuation in dB.
double kaiser_beta(double atten_db);

// Kaiser's length estimate per branch of an L-branch polyphase bank for a
// transition from f1 to f2 (cycles per sample); 0 when L <= 0.
uint64_t kaiser_num_taps(int64_t L, double atten_db, double f1, double f2);

// True when the design arguments give a meaningful length estimate: a positive,
// finite transition width and an attenuation above 8 dB.
bool lowpass_args_ok(double fpass, double fstop, double atten_db);

// The longest design design_lowpass gives: 2^20 - 1 taps (4 MiB of float32).
// Far past any useful filter; a request beyond it is refused, not attempted.
inline constexpr uint64_t LOWPASS_MAX_TAPS = (uint64_t{1} << 20) - 1;

// Number of taps design_lowpass_core writes for these edges (Nyquist units).
uint64_t lowpass_num_taps(double fpass, double fstop, double atten_db);

// Writes the lowpass taps into h (lowpass_num_taps entries); false when the
// temporary window cannot be allocated.
bool design_lowpass_core(double fpass, double fstop, double atten_db, float* h);

}  // namespace vx
