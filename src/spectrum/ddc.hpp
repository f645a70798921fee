// Digital down-converter: a local oscillator mixes the wanted frequency to DC,
// then a decimation chain brings the rate down by `ratio` (output / input).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

struct ddc_t;
struct ddc_chain_t;
struct ddc_plan_t;
struct lo_t;

// f: mixing frequency in cycles per input sample. Null when ratio is not
// positive and finite or a component cannot be made.
ddc_t* ddc_create(double f, double ratio);
// The same over a chain of the caller's plan (ddc_chain.hpp); ratio is what
// the blob records.
ddc_t* ddc_create_plan(double f, double ratio, const ddc_plan_t& plan);
// Mixes and decimates n samples into out (room for cap); returns the count.
uint64_t ddc_execute(ddc_t* d, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
// True when the chain is one CIC, whose output count is known in advance:
// its factor, and the inputs it has taken since its last output.
bool ddc_single_cic(const ddc_t* d, uint32_t* factor, uint32_t* phase);
// Phase-continuous retune of the mixing frequency.
void ddc_set_freq(ddc_t* d, double f);
void ddc_reset(ddc_t* d);
const lo_t* ddc_lo(const ddc_t* d);
const ddc_chain_t* ddc_chain(const ddc_t* d);
size_t ddc_state_bytes(const ddc_t* d);
void ddc_get_state(const ddc_t* d, uint8_t* dst);
// Refuses (-4) a wrong header or length, a blob made for another ratio, or
// refused nested blobs; all-or-nothing.
int ddc_set_state(ddc_t* d, const uint8_t* src, size_t len);
bool ddc_state_valid(const ddc_t* d, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<ddc_t> kDdcState{ddc_state_bytes, ddc_get_state,
                                             ddc_state_valid, ddc_set_state};
void ddc_free(ddc_t* d);

}  // namespace vx
