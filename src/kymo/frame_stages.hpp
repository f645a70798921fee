// The frame core's own stage kernels: the CRC-16 trailer and the block
// interleaver.
#pragma once
#include "kymo/kymo_frame.hpp"

namespace vx {

int crc16_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void* context);
int crc16_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                     kymo_stage_check_t* result, void* context);

// Rows R = depth (0 reads as 1), units of U = unit_bits bits (0 reads as 1);
// apply writes an R x W matrix of units by rows and reads it by columns.
int interleave_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void* context);
int interleave_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                          kymo_stage_check_t* result, void* context);

}  // namespace vx
