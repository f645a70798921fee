// Tapering windows for spectral estimation, their sums and equivalent noise
// bandwidth, and the Kaiser shape that realises a requested bandwidth.
//
// Every window is symmetric (w[i] == w[n - 1 - i]) over the denominator
// n - 1; one point gives [1]. The Kaiser window itself is kaiser_window().
// Source to compile into a module: src/spectrum/window.cpp (with src/filter/kaiser.cpp).
#pragma once
#include <cstddef>

namespace vx {

// Window codes as the analysis types expose them: "hann", "kaiser", "blackman-harris".
enum : unsigned { WINDOW_HANN = 0, WINDOW_KAISER = 1, WINDOW_BLACKMAN_HARRIS = 2 };
inline constexpr unsigned WINDOW_MAX_CODE = WINDOW_BLACKMAN_HARRIS;

void window_hann(float* w, size_t n);
// Four-term minimum Blackman-Harris.
void window_blackman_harris(float* w, size_t n);
// Code 2 Blackman-Harris, 1 Kaiser with `beta`, anything else Hann.
void window_fill(float* w, size_t n, unsigned code, float beta);

// s1 = sum of w, s2 = sum of w^2, accumulated in double in index order.
void window_sums(const float* w, size_t n, double* s1, double* s2);
// Equivalent noise bandwidth in bins, n s2 / s1^2, rounded to float32.
float window_enbw(const float* w, size_t n);

// Kaiser beta whose n-point window has an ENBW of `target` bins (bisection
// over [0, 60], 60 steps); 0 when target <= 1 (or NaN) or memory runs out.
// A target no beta in [0, 60] reaches gives the smallest beta whose window
// comes as close (0 for two points, whose ENBW is always one bin) rather
// than the steepest one, which underflows a short window.
double window_kaiser_trim(size_t n, double target);

}  // namespace vx
