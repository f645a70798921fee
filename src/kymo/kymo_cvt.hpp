// Compact bit patterns (hex strings, integers of a declared width) expanded
// to one bit per byte.
#pragma once
#include <cstdint>

namespace vx {

inline constexpr uint32_t CVT_MSB_FIRST = 0;
inline constexpr uint32_t CVT_LSB_FIRST = 1;  // least significant first within each octet

// Hex digits (no prefix, no separators) to bits: 4 per digit, returned; 0 for a
// refusal (bad order, missing or empty string, a non-hex character, capacity
// short of 4 bits per digit). Nothing is written on a refusal.
uint64_t hex_to_bin(const char* hex, uint8_t* out, uint64_t capacity, uint32_t order);

// The low `nbits` (1..64) bits of `value`; returns nbits, or 0 for a refusal.
uint64_t value_to_bits(uint64_t value, uint32_t nbits, uint8_t* out, uint64_t capacity,
                       uint32_t order);

}  // namespace vx
