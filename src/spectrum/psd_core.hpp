// Averaged power spectral density over windowed, zero-padded segments.
//
// Segments of n samples are tapered, zero-padded to nfft, transformed and
// turned into power rows with DC at index nfft/2 (index i holds frequency
// (i - nfft/2) fs/nfft); the rows are averaged in double. psd_read
// normalises by the window's coherent gain, so a complex tone of amplitude A
// centred on a bin reads A^2 there, and dBFS is 10 log10(P / full_scale^2).
// Sources to compile into a module: src/spectrum/psd_core.cpp, window.cpp,
// fft.cpp, fft_f32.cpp, fft_f32_small.cpp, fft_f64.cpp, src/filter/kaiser.cpp,
// src/core/numerics.cpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

struct psd_t;

// Largest transform length: keeps the state blob's length within its 32-bit field.
inline constexpr uint64_t PSD_MAX_NFFT = uint64_t{1} << 28;

// n >= 2 samples per segment; window code 0 Hann, 1 Kaiser(beta), 2
// Blackman-Harris; nfft = next_pow_two(max(zero_pad, 1) n). When bits > 0
// the full-scale reference is 2^(bits - 1) whatever full_scale says. Null when
// n < 2, fs is not positive and finite, window > 2, the reference is not
// positive and finite, nfft would exceed PSD_MAX_NFFT, the window sums to 0
// (or is not finite), or memory runs out.
psd_t* psd_create(uint64_t n, double fs, unsigned window, float beta, uint64_t zero_pad,
                  double full_scale, int bits);
// False (and why) for a full-scale reference that is not positive and finite:
// 2^(bits - 1) when bits > 0, else full_scale.
bool psd_check_reference(double full_scale, int bits, refusal_t* why);
// The transform length of segments of n samples zero-padded by zero_pad; 0
// when it would exceed PSD_MAX_NFFT.
uint64_t psd_transform_size(uint64_t n, uint64_t zero_pad);
// Folds floor(count / n) consecutive segments of x into the average; returns
// how many were folded (a shorter remainder is ignored).
uint64_t psd_execute(psd_t* p, const cf32* x, uint64_t count);
// Writes min(nfft, cap) values of the normalised mean power, DC-centred;
// 0 when nothing has been averaged since the last reset.
uint64_t psd_read(psd_t* p, float* out, uint64_t cap);
void psd_reset(psd_t* p);

uint64_t psd_n(const psd_t* p);
uint64_t psd_nfft(const psd_t* p);
double psd_fs(const psd_t* p);
double psd_full_scale(const psd_t* p);  // the 0 dBFS amplitude
int psd_bits(const psd_t* p);
double psd_enbw(const psd_t* p);        // n s2 / s1^2 in bins
uint64_t psd_count(const psd_t* p);     // segments averaged since the last reset

// State blob: "PSD " header, then the averager's own "ATRC" blob (count, mean).
size_t psd_state_bytes(const psd_t* p);  // 8 nfft + 40
void psd_get_state(const psd_t* p, uint8_t* dst);
// 0, or -4 (nothing changed) when a header, version or length differs.
int psd_set_state(psd_t* p, const uint8_t* src, size_t len);
bool psd_state_valid(const psd_t* p, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<psd_t> kPsdState{psd_state_bytes, psd_get_state,
                                             psd_state_valid, psd_set_state};
void psd_free(psd_t* p);

}  // namespace vx
