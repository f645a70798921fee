// Direct-sequence spreading on a "dsss" synthesiser: the continuous mode
// (code repeating endlessly, data at a possibly fractional chips-per-symbol
// rate, optional code-only window) and the loading of a materialised burst.
#include "core/make_core.hpp"
#include "kymo/synth.hpp"

namespace vx {

namespace {

// Keeps only bit 0 of each byte. It returns false when try_alloc reports that the resize failed;
// callers pass a temporary, so their own vectors stay unchanged.
bool copy_low_bits(const uint8_t* src, uint64_t n, std::vector<uint8_t>* dst) {
    if (!try_alloc([&] { dst->resize(n); })) return false;
    for (uint64_t i = 0; i < n; ++i) (*dst)[i] = src[i] & 1u;
    return true;
}

// Data-symbol index of chip m: floor(m / chips_per_symbol), saturated.
uint64_t data_symbol(uint64_t m, double chips_per_symbol) {
    const double q = static_cast<double>(m) / chips_per_symbol;
    // The negated test also catches NaN, which maps to 0. Quotients at or past 2^64 saturate to
    // UINT64_MAX rather than overflowing the cast.
    if (!(q < 18446744073709551616.0)) return q >= 0.0 ? UINT64_MAX : 0;
    return static_cast<uint64_t>(q);
}

// Windowed symbols that fall below code_only_symbols in their frame carry bit 0 and do not advance
// the PN register. Payload is indexed by data-carrying symbols only: w 10, q 3 and sym 25 give
// (5-3)+2*7 = 16.
uint8_t data_bit(kymo_synth_t* s, uint64_t sym) {
    const uint64_t w = s->frame_symbols, q = s->code_only_symbols;
    if (w != 0 && sym % w < q) return 0;
    switch (s->dsss_data) {
    case KYMO_DSSS_DATA_BITS: {
        if (s->pattern.empty()) return 0;
        const uint64_t i = w == 0 ? sym : (sym % w - q) + (sym / w) * (w - q);
        return s->pattern[i % s->pattern.size()] & 1u;
    }
    case KYMO_DSSS_DATA_PRBS:
        return s->pn != nullptr ? pn_next(s->pn) : 0;
    default:
        return 0;
    }
}

}  // namespace

// Fetches a new held bit only when the chip starts a new data symbol, and always at chip 0,
// because last_symbol may still hold 0 from an earlier run. At 2.5 chips per symbol, chips 0-2 map
// to symbol 0 and chips 3-4 to symbol 1.
cf32 kymo_synth_dsss_chip(kymo_synth_t* s) {
    const uint64_t m = s->chip_count;
    const uint64_t sym = data_symbol(m, s->chips_per_symbol);
    if (m == 0 || sym != s->last_symbol) {
        s->last_symbol = sym;
        s->held_bit = data_bit(s, sym);
    }
    const uint8_t k = s->code.empty() ? 0 : s->code[m % s->code.size()];
    s->chip_count = m + 1;
    return {k == s->held_bit ? 1.0f : -1.0f, 0.0f};
}

int kymo_synth_set_dsss_cont(kymo_synth_t* s, const uint8_t* code, uint64_t code_len,
                             double chips_per_symbol, int32_t data, const uint8_t* payload,
                             uint64_t payload_len) {
    if (s->wtype != KYMO_SYNTH_DSSS) return 0;
    // The inverted comparison also rejects a NaN rate. Every check and copy comes before any field
    // changes, so -1 leaves the synthesiser as it was.
    if (data < 0 || data >= 3 || code == nullptr || code_len == 0 || !(chips_per_symbol >= 1.0))
        return -1;
    if (data == KYMO_DSSS_DATA_BITS && (payload == nullptr || payload_len == 0)) return -1;
    if (data == KYMO_DSSS_DATA_PRBS && s->pn == nullptr) return -1;
    std::vector<uint8_t> c, p;
    if (!copy_low_bits(code, code_len, &c)) return -1;
    if (data == KYMO_DSSS_DATA_BITS && !copy_low_bits(payload, payload_len, &p)) return -1;
    s->code.swap(c);
    // Swapping in the empty p clears any earlier pattern when the data is not bits.
    s->pattern.swap(p);
    s->chips_per_symbol = chips_per_symbol;
    s->dsss_data = data;
    s->modulation = 1;
    s->chip_count = 0;
    s->held_bit = 0;
    return 0;
}

int kymo_synth_set_dsss_window(kymo_synth_t* s, uint64_t code_only_symbols,
                               uint64_t frame_symbols) {
    if (s->wtype != KYMO_SYNTH_DSSS) return 0;
    // A frame_symbols of 0 disables the window, and data_bit then ignores code_only_symbols. Equal
    // counts make every symbol code-only.
    if (frame_symbols != 0 && code_only_symbols > frame_symbols) return -1;
    s->code_only_symbols = code_only_symbols;
    s->frame_symbols = frame_symbols;
    return 0;
}

int kymo_synth_load_burst(kymo_synth_t* s, const uint8_t* chips, uint64_t n) {
    if (s->wtype != KYMO_SYNTH_DSSS) return 0;
    if (chips == nullptr || n == 0) return -1;
    std::vector<uint8_t> p;
    if (!copy_low_bits(chips, n, &p)) return -1;
    s->pattern.swap(p);
    s->pattern_pos = 0;
    s->modulation = 1;
    return 0;
}

}  // namespace vx
