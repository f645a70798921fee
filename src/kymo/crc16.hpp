// CRC-16-CCITT over unpacked bits: polynomial 0x1021, register starting at
// 0xFFFF, most significant bit first, no final XOR. One bit per byte; only the
// lowest bit of each byte counts.
#pragma once
#include <cstdint>

namespace vx {

inline constexpr uint16_t CRC16_INIT = 0xFFFF;

// Continues `crc` over `n` bits.
uint16_t crc16_update_bits(uint16_t crc, const uint8_t* bits, uint64_t n);

inline uint16_t crc16_bits(const uint8_t* bits, uint64_t n) {
    return crc16_update_bits(CRC16_INIT, bits, n);
}

}  // namespace vx
