// Fourth-order CIC decimator (differential delay 1) over cf32 samples, in
// 16-bit offset-binary fixed point: unity gain for components within [-2, 2).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

struct cic_t;
struct lo_t;

// R must be a power of two from 2 to 2048; null otherwise.
cic_t* cic_create(uint32_t R);
// Decimates n inputs by R; outputs beyond cap are computed but not written.
uint64_t cic_execute(cic_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
// Mixes with lo on the way in, then decimates: cic_execute over what lo_mix
// would make of x, in one pass. Advances lo by n samples.
uint64_t cic_execute_mixed(cic_t* c, lo_t* lo, const cf32* x, uint64_t n, cf32* out,
                           uint64_t cap);
// Whether mixed inputs may take the AVX-512 kernel where the CPU has it (the
// default); false keeps the portable one. Both give the same results.
void cic_use_wide(cic_t* c, bool on);
// Sticky: an input component fell outside [-2, 2).
bool cic_clipped(const cic_t* c);
uint32_t cic_factor(const cic_t* c);
// Inputs taken since the last output, 0 .. R - 1.
uint32_t cic_phase(const cic_t* c);
void cic_reset(cic_t* c);
size_t cic_state_bytes(const cic_t* c);
void cic_get_state(const cic_t* c, uint8_t* dst);
// Refuses (-4) a wrong header or length and a phase count of R or more.
int cic_set_state(cic_t* c, const uint8_t* src, size_t len);
bool cic_state_valid(const cic_t* c, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<cic_t> kCicState{cic_state_bytes, cic_get_state,
                                             cic_state_valid, cic_set_state};
void cic_free(cic_t* c);

}  // namespace vx
