// Telemetry coding stages: the pseudo-randomisers and the rate-1/2, K=7
// convolutional code, plus the ops table that carries them with the outer
// Reed-Solomon code (ccsds_rs.hpp).
#pragma once
#include <cstdint>

#include "kymo/kymo_frame.hpp"

namespace vx {

struct randomiser_params_t {
    uint32_t taps;   // register bits whose parity is fed back
    uint32_t seed;   // initial register
    uint32_t width;  // register length in bits
};

inline constexpr randomiser_params_t RANDOMISER_8 = {0x95, 0xFF, 8};            // period 255
inline constexpr randomiser_params_t RANDOMISER_17 = {0x10004, 0x38E3, 17};     // period 131071

// The record a randomiser stage uses: depth 2 the 8-bit one, anything else the 17-bit one.
const randomiser_params_t* randomiser_for_depth(uint32_t depth);
// XORs `n` bits with the sequence of `p` restarted from its seed.
void randomise_bits(const randomiser_params_t* p, uint8_t* bits, uint64_t n);
// The same XOR from src into dst (equal pointers or disjoint spans): one pass
// where a copy and randomise_bits would make two.
void randomise_bits_into(const randomiser_params_t* p, const uint8_t* src, uint8_t* dst,
                         uint64_t n);

int randomise_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void* context);
int randomise_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                         kymo_stage_check_t* result, void* context);

struct conv_params_t {
    uint32_t k;        // constraint length, 2..9
    uint32_t n;        // outputs per input bit, 1..6
    uint32_t gen[6];   // generator masks; newest input bit at bit k - 1
    uint32_t invert;   // bit j inverts output j
};

inline constexpr conv_params_t CONV_CCSDS = {7, 2, {0x79, 0x5B, 0, 0, 0, 0}, 0x2};

// Encodes `in_bits` bits continuing from `*state` (the k - 1 previous inputs,
// most recent at bit k - 2; updated). Returns in_bits x n, or 0 when refused.
// `in` may lie inside `out` at or after (n - 1) x in_bits.
uint64_t conv_encode(uint32_t* state, const conv_params_t* p, const uint8_t* in,
                     uint64_t in_bits, uint8_t* out, uint64_t capacity);

// Emit kernel: the context, when given, is the encoder state (uint32_t*).
uint64_t conv_stage_emit(const kymo_stage_t* stage, const uint8_t* in, uint64_t in_bits,
                         uint8_t* out, uint64_t capacity, void* context);

// Kinds 1 (Reed-Solomon), 2 (randomiser) and 3 (convolutional code); no context.
const kymo_ops_table_t* ccsds_tm_ops();

}  // namespace vx
