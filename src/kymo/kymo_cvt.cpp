/*
 * Converts hex strings and integers into unpacked bit arrays, one bit per byte, in either bit
 * order.
 */
#include "kymo/kymo_cvt.hpp"

#include <cstring>

namespace vx {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the low `width` bits of `v` most significant first, or least
// significant first when `lsb_first`.
void put_bits(uint64_t v, uint32_t width, bool lsb_first, uint8_t* out) {
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t bit = lsb_first ? i : width - 1 - i;
        out[i] = static_cast<uint8_t>((v >> bit) & 1u);
    }
}

}  // namespace

// Every digit is checked before any write, so bad input leaves out untouched. Capacity must hold 4
// bits per digit, and testing it by division keeps 4 x digits from overflowing.
uint64_t hex_to_bin(const char* hex, uint8_t* out, uint64_t capacity, uint32_t order) {
    if (order > CVT_LSB_FIRST || hex == nullptr || out == nullptr) return 0;
    const size_t digits = std::strlen(hex);
    if (digits == 0 || capacity / 4 < digits) return 0;
    for (size_t i = 0; i < digits; ++i)
        if (hex_digit(hex[i]) < 0) return 0;
    const bool lsb = order == CVT_LSB_FIRST;
    size_t i = 0;
    // Digits are taken in pairs as octets. LSB first, "1F" gives 1 1 1 1 1 0 0 0, and a trailing
    // single digit is reversed alone as 4 bits, so 7 gives 1 1 1 0.
    for (; i + 1 < digits; i += 2) {
        const uint64_t octet = static_cast<uint64_t>(hex_digit(hex[i]) << 4 | hex_digit(hex[i + 1]));
        put_bits(octet, 8, lsb, out + 4 * i);
    }
    if (i < digits) put_bits(static_cast<uint64_t>(hex_digit(hex[i])), 4, lsb, out + 4 * i);
    return 4 * static_cast<uint64_t>(digits);
}

uint64_t value_to_bits(uint64_t value, uint32_t nbits, uint8_t* out, uint64_t capacity,
                       uint32_t order) {
    if (nbits < 1 || nbits > 64 || out == nullptr || order > CVT_LSB_FIRST || capacity < nbits)
        return 0;
    put_bits(value, nbits, false, out);
    if (order == CVT_LSB_FIRST) {
        // Each group of 8 bits from the start is reversed, and the last group may be shorter.
        // Example: 12 bits of 0xABC, MSB first 101010111100, become 11010101 then 0011.
        for (uint32_t g = 0; g < nbits; g += 8) {
            uint32_t a = g, b = (g + 8 < nbits ? g + 8 : nbits) - 1;
            while (a < b) {
                const uint8_t t = out[a];
                out[a++] = out[b];
                out[b--] = t;
            }
        }
    }
    return nbits;
}

}  // namespace vx
