// Decimation chain: halfband, CIC and polyphase-resampler stages planned from
// an output/input rate ratio, run back to back over two ping-pong buffers.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

enum ddc_stage_kind : int {
    DDC_STAGE_HALFBAND = 0,
    DDC_STAGE_CIC = 1,
    DDC_STAGE_RESAMPLER = 2,
    DDC_STAGE_FIR = 3,  // sharp Kaiser lowpass decimating by a whole factor
};

inline constexpr int DDC_MAX_STAGES = 24;  // ddc_plan uses at most 2, a bench plan more

struct ddc_stage_plan_t {
    int kind;
    uint32_t cic_factor;   // CIC stages
    double resamp_ratio;   // resampler stages
    uint32_t fir_factor;   // FIR stages: decimation, pass and stop edges in
    double fir_pass;       // cycles per stage input sample
    double fir_stop;
};

struct ddc_plan_t {
    int num_stages;  // 0 when the ratio is not positive and finite
    ddc_stage_plan_t stages[DDC_MAX_STAGES];
};

// Integer-factor stages first (halfbands for 2 and 4, one CIC for larger
// powers of two), then a resampler for whatever fraction remains.
ddc_plan_t ddc_plan(double ratio);

// Rejection of every bench stage, and the largest factor of the last one.
inline constexpr double DDC_BENCH_ATTEN_DB = 100.0;
inline constexpr int DDC_BENCH_FIR_LOG2 = 3;
// Decimation by 2^k for a display of +-half cycles per output sample (below
// 0.5), in Kaiser FIR stages only (no fixed-point CIC, whose truncation would
// leave a spur at DC): stages by 4 (and one by 2) while more than 8 remains,
// each stopping only what would fold into the final display, then a last
// stage by up to 8 that passes the display and stops everything that would
// fold into it, all by DDC_BENCH_ATTEN_DB. No stage at all for k = 0.
ddc_plan_t ddc_plan_bench(int k, double half);

struct ddc_chain_t;

ddc_chain_t* ddc_chain_create(double ratio);
// Builds the stages of a plan; null when a stage cannot be made.
ddc_chain_t* ddc_chain_create_plan(double ratio, const ddc_plan_t& plan);
uint64_t ddc_chain_execute(ddc_chain_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
// Runs stages first .. last only (x feeds stage first).
uint64_t ddc_chain_execute_from(ddc_chain_t* c, int first, const cf32* x, uint64_t n, cf32* out,
                                uint64_t cap);
// Grows the intermediate buffers to n samples ahead of time; false on failure.
bool ddc_chain_reserve(ddc_chain_t* c, uint64_t n);
double ddc_chain_ratio(const ddc_chain_t* c);
// |H|^2 of the whole chain at nu cycles per input sample, from the stages'
// designs (the resampler's as its prototype's mean response).
double ddc_chain_power_gain(const ddc_chain_t* c, double nu);
// Input samples of history behind one output (the longest impulse response
// across the stages, in input samples); 0 for a chain without stages.
uint64_t ddc_chain_warm_up(const ddc_chain_t* c);
int ddc_chain_num_stages(const ddc_chain_t* c);
int ddc_chain_stage_kind(const ddc_chain_t* c, int i);
// The stage object (halfband_t*, cic_t* or resamp_t* by kind).
void* ddc_chain_stage(const ddc_chain_t* c, int i);
void ddc_chain_reset(ddc_chain_t* c);
size_t ddc_chain_state_bytes(const ddc_chain_t* c);
void ddc_chain_get_state(const ddc_chain_t* c, uint8_t* dst);
// All-or-nothing: a refused stage blob leaves every stage as it was.
int ddc_chain_set_state(ddc_chain_t* c, const uint8_t* src, size_t len);
bool ddc_chain_state_valid(const ddc_chain_t* c, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<ddc_chain_t> kDdcChainState{ddc_chain_state_bytes, ddc_chain_get_state,
                                                        ddc_chain_state_valid, ddc_chain_set_state};
void ddc_chain_free(ddc_chain_t* c);

}  // namespace vx
