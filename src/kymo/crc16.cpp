#include "kymo/crc16.hpp"

#include <array>

namespace vx {
namespace {

constexpr uint16_t kPoly = 0x1021;

// Register after feeding the 8 bits of octet i to a register whose high octet
// is i and low octet 0 (the usual byte-wise table).
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ kPoly : r << 1);
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

uint16_t crc16_update_bits(uint16_t crc, const uint8_t* bits, uint64_t n) {
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        unsigned octet = 0;
        for (int b = 0; b < 8; ++b) octet = octet << 1 | (bits[i + b] & 1u);
        crc = static_cast<uint16_t>(crc << 8 ^ kTable[(crc >> 8 ^ octet) & 0xFF]);
    }
    for (; i < n; ++i) {
        const unsigned f = (bits[i] & 1u) ^ (crc >> 15);
        crc = static_cast<uint16_t>(crc << 1);
        if (f) crc ^= kPoly;
    }
    return crc;
}

}  // namespace vx
