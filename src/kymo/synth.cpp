/*
 * Synthesises a complex test signal in chunks of at most KYMO_SYNTH_CHUNK samples, each computed
 * as noise plus baseband times carrier. Symbol types draw from a PN register, an attached bit
 * pattern, a symbol list or DSSS chips, and hold each symbol for nsps samples. That stream can be
 * shaped by a polyphase interpolator (nsps a power of two) or by a FIR on a zero-stuffed stream;
 * other types emit a constant level. The carrier is a local oscillator, a chirp computed here, or
 * 1. The set_* calls replace sources or filters after creation, and reset rewinds every counter
 * and component.
 */
#include "kymo/synth.hpp"

#include <cmath>
#include <numbers>

#include "core/make_core.hpp"
#include "kymo/mapping.hpp"

namespace vx {

namespace {


// Types whose baseband is a symbol stream; every other type holds cur_re/cur_im constant and
// ignores an RRC.
bool is_symbol_type(uint32_t t) {
    return t == KYMO_SYNTH_PN || t == KYMO_SYNTH_BPSK || t == KYMO_SYNTH_QPSK ||
           t == KYMO_SYNTH_BITS || t == KYMO_SYNTH_SYMBOLS || t == KYMO_SYNTH_DSSS;
}

// Tone and chirp start at 1 + 0j so the carrier alone forms the signal; other types stay at 0
// until a symbol latches.
float initial_re(uint32_t t) { return (t == KYMO_SYNTH_TONE || t == KYMO_SYNTH_CHIRP) ? 1.0f : 0.0f; }

// The noise sigma for a requested SNR (unit signal power), or 0 for none.
float noise_sigma(uint32_t type, double snr, int32_t mode, int32_t nsps) {
    // The pure-noise type ignores snr and uses 1/sqrt(2) per component, giving a total noise power
    // of 1.
    if (type == KYMO_SYNTH_NOISE) return 0.70710677f;
    // NaN or any SNR at or above the clean threshold means no noise generator.
    if (std::isnan(snr) || snr >= KYMO_SYNTH_SNR_CLEAN) return 0.0f;
    if (mode == KYMO_SNR_AUTO)
        mode = (type == KYMO_SYNTH_BPSK || type == KYMO_SYNTH_QPSK) ? KYMO_SNR_ESNO : KYMO_SNR_FS;
    const double lsps = std::log10(static_cast<double>(nsps));
    double full = snr;
    // Es/N0 spreads symbol energy over nsps samples. For example, 10 dB at nsps 4 becomes 10 -
    // 6.02 = 3.98 dB per sample.
    if (mode == KYMO_SNR_ESNO) {
        full = snr - 10.0 * lsps;
    } else if (mode == KYMO_SNR_EBNO) {
        // Eb/N0 also adds 10 log10 of the bits per symbol. QPSK carries 2, so 10 dB at nsps 4
        // gives 10 + 3.01 - 6.02 = 6.99 dB.
        const double k = type == KYMO_SYNTH_QPSK ? 2.0 : 1.0;
        full = snr + 10.0 * (std::log10(k) - lsps);
    }
    // Per-component sigma is sqrt(10^(-snr/10) / 2), so 0 dB gives about 0.707 and a total noise
    // power of 1 against unit signal.
    const float x = static_cast<float>(full) * -0.1f;
    return std::sqrt(std::pow(10.0f, x) * 0.5f);
}

cf32 pn_symbol(kymo_synth_t* s) {
    if (s->pn == nullptr) return {};
    // Chip 0 maps to +1, as in kymo_bpsk_map; with no register the symbol is zero.
    return {pn_next(s->pn) ? -1.0f : 1.0f, 0.0f};
}

cf32 qpsk_symbol(kymo_synth_t* s) {
    if (s->pn == nullptr) return {};
    // Two chips per symbol: the first sets the real sign, the second the imaginary sign.
    const float re = pn_next(s->pn) ? -KYMO_QPSK_AMP : KYMO_QPSK_AMP;
    const float im = pn_next(s->pn) ? -KYMO_QPSK_AMP : KYMO_QPSK_AMP;
    return {re, im};
}

// Positions restored from a blob may lie beyond what is attached: wrap them.
uint8_t pattern_byte(kymo_synth_t* s) {
    if (s->pattern_pos >= s->pattern.size()) s->pattern_pos = 0;
    const uint8_t b = s->pattern[s->pattern_pos];
    // Advances with wrap, so the byte after the last one is index 0.
    s->pattern_pos = s->pattern_pos + 1 < s->pattern.size() ? s->pattern_pos + 1 : 0;
    return b;
}

// Pattern playback: on/off keying for modulation < 1, else a Gray-coded
// 2^k-PSK point from the next k bits (offset by 45 degrees for k = 2).
bool pattern_symbol(kymo_synth_t* s, cf32* sym) {
    if (s->pattern.empty()) return false;
    if (s->modulation < 1) {
        *sym = {pattern_byte(s) ? 1.0f : 0.0f, 0.0f};
        return true;
    }
    const int k = s->modulation;
    uint32_t v = 0;
    // The first bit drawn is the most significant, so bits 1,0 give v = 2 when k = 2.
    for (int i = 0; i < k; ++i) v = (v << 1) | (pattern_byte(s) ? 1u : 0u);
    uint32_t t = v;
    // XOR of all right shifts turns v into the position whose Gray code is v. For example, v = 2
    // gives t = 3, an angle of 270 degrees plus the 45-degree offset, i.e. 315.
    for (uint32_t sh = v >> 1; sh != 0; sh >>= 1) t ^= sh;
    double angle = kTwoPi * static_cast<double>(t) / static_cast<double>(1u << k);
    if (k == 2) angle += kTwoPi / 8.0;
    *sym = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    return true;
}

// The next symbol of the type's source; false when nothing is attached. Codes
// without a source of their own take a PN chip (only the shaping path asks).
bool next_symbol(kymo_synth_t* s, cf32* sym) {
    switch (s->wtype) {
    case KYMO_SYNTH_QPSK:
        *sym = qpsk_symbol(s);
        return true;
    case KYMO_SYNTH_BITS:
    case KYMO_SYNTH_DSSS:
        // Once DSSS chips are configured (chips_per_symbol > 0), the chip source takes priority
        // over any attached pattern.
        if (s->chips_per_symbol > 0.0) {
            *sym = kymo_synth_dsss_chip(s);
            return true;
        }
        return pattern_symbol(s, sym);
    case KYMO_SYNTH_SYMBOLS:
        if (s->symbols.empty()) return false;
        // Wraps a restored position first, as pattern_byte does.
        if (s->symbols_pos >= s->symbols.size()) s->symbols_pos = 0;
        *sym = s->symbols[s->symbols_pos];
        s->symbols_pos = s->symbols_pos + 1 < s->symbols.size() ? s->symbols_pos + 1 : 0;
        return true;
    default:
        *sym = pn_symbol(s);
        return true;
    }
}

cf32 shaping_symbol(kymo_synth_t* s) {
    cf32 sym{};
    // With no source attached, the interpolator is fed zeros instead of a stale value.
    return next_symbol(s, &sym) ? sym : cf32{};
}

// Largest group of outputs computed in one pass; it bounds the stack arrays of the general path in
// interp_tile.
constexpr uint64_t kTile = 64;
constexpr uint64_t kNarrow = 8;  // lanes of the fixed-width tile; also the bank's padding

// Outputs at consecutive bank rows row0 .. row0 + g - 1 over one ring content
// (newest input first), each summing its taps in order, as the resampler does.
void interp_tile(const float* bank_t, uint64_t L, uint64_t T, uint64_t row0, const cf32* w,
                 uint64_t g, cf32* out) {
    if (g <= kNarrow) {
        // Fixed width, so the lanes vectorise; the bank is padded for the lanes
        // past g, whose results are dropped. Each kept lane sums in tap order
        // exactly as the general loop does.
        float re[kNarrow] = {}, im[kNarrow] = {};
        for (uint64_t k = 0; k < T; ++k) {
            const float wr = w[k].real(), wi = w[k].imag();
            // bank_t is tap-major: tap k of every phase is contiguous, so rows row0 .. row0 + g -
            // 1 are adjacent floats.
            const float* b = bank_t + k * L + row0;
            for (uint64_t j = 0; j < kNarrow; ++j) {
                re[j] += b[j] * wr;
                im[j] += b[j] * wi;
            }
        }
        for (uint64_t j = 0; j < g; ++j) out[j] = cf32{re[j], im[j]};
        return;
    }
    // General path for g from kNarrow + 1 up to kTile, with the same tap order.
    float re[kTile], im[kTile];
    for (uint64_t j = 0; j < g; ++j) re[j] = im[j] = 0.0f;
    for (uint64_t k = 0; k < T; ++k) {
        const float wr = w[k].real(), wi = w[k].imag();
        const float* b = bank_t + k * L + row0;
        for (uint64_t j = 0; j < g; ++j) {
            re[j] += b[j] * wr;
            im[j] += b[j] * wi;
        }
    }
    for (uint64_t j = 0; j < g; ++j) out[j] = cf32{re[j], im[j]};
}

// Polyphase shaping, driving the resampler record directly. Its increment is
// 2^32/L, so the outputs between two symbol entries use consecutive rows of
// one ring content and are computed together; the output that consumes the
// next symbol (the last row, or every output when L is 1) goes through the
// resampler itself.
void interp_run(kymo_synth_t* s, uint64_t n, cf32* x) {
    resamp_t* r = s->interp;
    const uint64_t L = r->phases;
    uint64_t i = 0;
    while (i < n) {
        // A zero increment, or an output that takes a new symbol, goes through the resampler one
        // sample at a time.
        if (r->phase_inc == 0 || resamp_next_consumes(r)) {
            x[i++] = resamp_interp_one(r, shaping_symbol(s));
            continue;
        }
        // The current row is the top phase_bits bits of the 32-bit phase accumulator.
        const uint64_t row0 = r->phase >> (32 - r->phase_bits);
        // Rows left before the consuming row L - 1. For example, L 8 and row0 2 give g = 5 (rows
        // 2..6), then g is capped by the remaining outputs and kTile.
        uint64_t g = L - 1 - row0;
        if (g > n - i) g = n - i;
        if (g > kTile) g = kTile;
        interp_tile(s->interp_bank_t.data(), L, r->taps_per_phase, row0,
                    r->ring.data() + r->ring_idx, g, x + i);
        // Advances the phase by g increments, leaving the record where g single resampler steps
        // would.
        r->phase += static_cast<uint32_t>(g) * r->phase_inc;
        i += g;
    }
}

// Priming: one full run of the interpolator's phases, fed as it consumes,
// outputs discarded; afterwards the first delivered output carries a symbol.
void prime_interp(kymo_synth_t* s) {
    // Works in chunks of at most KYMO_SYNTH_CHUNK because the discarded outputs go into u_buf,
    // which otherwise holds one chunk of the held stream.
    for (uint64_t left = s->interp->phases; left > 0;) {
        const uint64_t c = left < KYMO_SYNTH_CHUNK ? left : KYMO_SYNTH_CHUNK;
        interp_run(s, c, s->u_buf);
        left -= c;
    }
    s->interp_primed = 1;
}

// Held symbol stream: latch at symbol boundaries; `feed` receives the
// zero-stuffed stream when a filter follows, `x` the rectangular hold.
void hold_run(kymo_synth_t* s, uint64_t n, cf32* x, cf32* feed) {
    for (uint64_t i = 0; i < n; ++i) {
        // sym_pos 0 marks a symbol boundary. If no source is attached, the previous level is kept.
        const bool boundary = s->sym_pos == 0;
        if (boundary) {
            cf32 sym;
            if (next_symbol(s, &sym)) {
                s->cur_re = sym.real();
                s->cur_im = sym.imag();
            }
        }
        const cf32 cur{s->cur_re, s->cur_im};
        // With a filter, only the boundary sample carries the symbol and the rest are zero, so the
        // filter taps form the pulse shape.
        if (feed != nullptr) feed[i] = boundary ? cur : cf32{};
        else x[i] = cur;
        const int64_t next = static_cast<int64_t>(s->sym_pos) + 1;
        // Wraps after nsps samples; with nsps 1 every sample latches a new symbol.
        s->sym_pos = next < s->nsps ? static_cast<int32_t>(next) : 0;
    }
}

void baseband(kymo_synth_t* s, uint64_t n, cf32* x) {
    if (s->interp != nullptr) {
        // Priming is lazy: it runs on the first baseband call after creation, set_rrc or reset.
        if (!s->interp_primed) prime_interp(s);
        interp_run(s, n, x);
        return;
    }
    if (!is_symbol_type(s->wtype)) {
        const cf32 cur{s->cur_re, s->cur_im};
        for (uint64_t i = 0; i < n; ++i) x[i] = cur;
        return;
    }
    if (s->fir == nullptr) {
        hold_run(s, n, x, nullptr);
        return;
    }
    hold_run(s, n, nullptr, s->u_buf);
    // A short FIR result zeroes the whole chunk rather than leaving part of x unwritten.
    if (fir_execute(s->fir, s->u_buf, n, x) != n)
        for (uint64_t i = 0; i < n; ++i) x[i] = cf32{};
}

void carrier(kymo_synth_t* s, uint64_t n, cf32* w) {
    if (s->lo != nullptr) {
        lo_generate(s->lo, n, w);
        return;
    }
    if (s->wtype != KYMO_SYNTH_CHIRP) {
        for (uint64_t i = 0; i < n; ++i) w[i] = cf32{1.0f, 0.0f};
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        // chirp_phase is kept in cycles in [0, 1) and converted to radians only here.
        const float a = static_cast<float>(s->chirp_phase * kTwoPi);
        w[i] = cf32{std::cos(a), std::sin(a)};
        // The frequency index saturates at chirp_span, so after the sweep the frequency stays at
        // f_start + slope*span = f_stop.
        const uint64_t m =
            (s->chirp_span == 0 || s->chirp_n < s->chirp_span) ? s->chirp_n : s->chirp_span;
        const double f = s->f_start + s->chirp_slope * static_cast<double>(m);
        const double p = s->chirp_phase + f;
        // Wrapping the phase to [0, 1) keeps precision over long runs.
        s->chirp_phase = p - std::floor(p);
        s->chirp_n += 1;
    }
}

void noise(kymo_synth_t* s, uint64_t n, cf32* z) {
    if (s->awgn != nullptr) {
        kymo_awgn_generate(s->awgn, n, z, n);
        return;
    }
    // With no noise generator the additive term is exactly zero.
    for (uint64_t i = 0; i < n; ++i) z[i] = cf32{};
}

void free_components(kymo_synth_t* s) {
    if (s->fir) fir_free(s->fir);
    if (s->interp) resamp_free(s->interp);
    if (s->lo) lo_free(s->lo);
    if (s->awgn) kymo_awgn_destroy(s->awgn);
    if (s->pn) pn_destroy(s->pn);
}

}  // namespace

bool kymo_synth_check(uint32_t type, uint32_t pn_length, uint64_t pn_poly, refusal_t* why) {
    // Only the PN-driven types need a register, so every other type passes.
    if (type != KYMO_SYNTH_PN && type != KYMO_SYNTH_BPSK && type != KYMO_SYNTH_QPSK) return true;
    if (pn_poly == 0 && kymo_mls_poly(pn_length) == 0)
        return refuse(why, "pn_length must be %u .. %u when pn_poly is 0 (the built-in masks), got %u",
                      KYMO_MLS_MIN_LENGTH, PN_MAX_LENGTH, pn_length);
    return pn_check(1, pn_length, why, "pn_length");  // the seed is never 0 here
}

kymo_synth_t* kymo_synth_create(uint32_t type, double fs, double freq, double snr,
                                int32_t snr_mode, uint32_t seed, uint32_t sps,
                                uint32_t pn_length, uint64_t pn_poly, int32_t lfsr, double f_end) {
    if (!kymo_synth_check(type, pn_length, pn_poly, nullptr)) return nullptr;
    kymo_synth_t* s = make_core<kymo_synth_t>();
    if (s == nullptr) return nullptr;
    s->wtype = type;
    const int32_t signed_sps = static_cast<int32_t>(sps);
    // sps below 2, including values whose int32 cast is negative, means one sample per symbol.
    s->nsps = signed_sps >= 2 ? signed_sps : 1;
    s->cur_re = initial_re(type);
    // Frequencies become cycles per sample; fs 0 skips the conversion.
    if (fs != 0.0) {
        s->f_start = freq * (1.0 / fs);
        s->f_stop = f_end * (1.0 / fs);
    }
    bool ok = true;
    // A local oscillator is created only for a nonzero frequency on types other than noise and
    // chirp; the chirp builds its own carrier in carrier().
    if (type != KYMO_SYNTH_NOISE && type != KYMO_SYNTH_CHIRP && !(freq == 0.0)) {
        s->lo = lo_create(s->f_start);
        ok = s->lo != nullptr;
    }
    const uint64_t mask = pn_poly != 0 ? pn_poly : kymo_mls_poly(pn_length);
    const uint64_t pn_seed = seed == 0 ? 1 : seed;
    // PN, BPSK and QPSK cannot run without the register, so a failure here aborts creation.
    if (ok && (type == KYMO_SYNTH_PN || type == KYMO_SYNTH_BPSK || type == KYMO_SYNTH_QPSK)) {
        s->pn = mask != 0 ? pn_create(mask, pn_seed, pn_length, lfsr) : nullptr;
        ok = s->pn != nullptr;
    } else if (ok && type == KYMO_SYNTH_DSSS && mask != 0) {
        s->pn = pn_create(mask, pn_seed, pn_length, lfsr);  // may fail: no "prbs" data then
    }
    const float sigma = noise_sigma(type, snr, snr_mode, s->nsps);
    // The noise type always gets a generator; other types get one only for a nonzero sigma.
    if (ok && (type == KYMO_SYNTH_NOISE || sigma != 0.0f)) {
        s->awgn = kymo_awgn_create(seed, sigma);
        ok = s->awgn != nullptr;
    }
    if (!ok) {
        // Destroy frees whichever components were already created.
        kymo_synth_destroy(s);
        return nullptr;
    }
    return s;
}

void kymo_synth_steps(kymo_synth_t* s, cf32* out, uint64_t n) {
    while (n > 0) {
        const uint64_t c = n < KYMO_SYNTH_CHUNK ? n : KYMO_SYNTH_CHUNK;
        carrier(s, c, s->w_buf);
        noise(s, c, s->z_buf);
        baseband(s, c, s->x_buf);
        const cf32* w = s->w_buf;
        const cf32* z = s->z_buf;
        const cf32* x = s->x_buf;
        for (uint64_t i = 0; i < c; ++i) {
            const float xr = x[i].real(), xi = x[i].imag();
            const float wr = w[i].real(), wi = w[i].imag();
            // Complex product x*w plus the noise sample.
            out[i] = cf32{z[i].real() + xr * wr - xi * wi, z[i].imag() + xr * wi + xi * wr};
        }
        out += c;
        n -= c;
    }
}

cf32 kymo_synth_step(kymo_synth_t* s) {
    cf32 y;
    // Goes through the chunked path, so the state advances exactly as with a one-sample
    // kymo_synth_steps.
    kymo_synth_steps(s, &y, 1);
    return y;
}

void kymo_synth_reset(kymo_synth_t* s) {
    s->sym_pos = 0;
    s->cur_re = initial_re(s->wtype);
    s->cur_im = 0.0f;
    s->pattern_pos = 0;
    s->symbols_pos = 0;
    s->chirp_phase = 0.0;
    s->chirp_n = 0;
    s->chip_count = 0;
    s->last_symbol = 0;
    s->held_bit = 0;
    if (s->fir) fir_reset(s->fir);
    if (s->interp) resamp_reset(s->interp);
    // Forces the reset interpolator to be primed again on the next baseband call.
    s->interp_primed = 0;
    if (s->lo) lo_reset(s->lo);
    if (s->awgn) kymo_awgn_reset(s->awgn);
    if (s->pn) pn_reset(s->pn);
}

int kymo_synth_set_rrc(kymo_synth_t* s, const float* taps, uint64_t ntaps) {
    // Non-symbol types ignore the filter and report success.
    if (!is_symbol_type(s->wtype)) return 0;
    if (taps == nullptr || ntaps == 0) return -1;
    // Every tap is scaled by sqrt(nsps); nsps 4 doubles each tap.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(s->nsps)));
    // A power-of-two nsps uses a polyphase interpolator with L = nsps phases; any other nsps uses
    // a FIR on the zero-stuffed stream.
    const bool pow2 = s->nsps > 0 && (s->nsps & (s->nsps - 1)) == 0;
    // Caps the bank at 2^26 coefficients (L*T) before anything is allocated.
    constexpr uint64_t kMaxBank = uint64_t{1} << 26;
    if (pow2) {
        const uint64_t L = static_cast<uint64_t>(s->nsps);
        // T = ceil(ntaps / L). For example, 97 taps at L 8 give 13 taps per phase, zero-padded to
        // 104 coefficients.
        const uint64_t T = ntaps / L + (ntaps % L != 0);
        if (T > kMaxBank / L) return -1;
        std::vector<float> bank, bank_t;
        if (!try_alloc([&] {
            bank.assign(L * T, 0.0f);
            bank_t.assign(L * T + kNarrow, 0.0f);
        }))
            return -1;
        for (uint64_t i = 0; i < ntaps; ++i) {
            const float g = taps[i] * scale;
            // Tap i belongs to phase i % L at position i / L. bank is phase-major for the
            // resampler, and bank_t is tap-major for interp_tile, with kNarrow floats of padding
            // for its fixed-width lanes.
            bank[(i % L) * T + i / L] = g;
            bank_t[(i / L) * L + i % L] = g;
        }
        resamp_t* r = resamp_create_from_bank(L, T, bank.data(), static_cast<double>(L));
        if (r == nullptr) return -1;
        // Old components are freed only after the new one is built, so any failure above leaves
        // the synth unchanged.
        if (s->interp) resamp_free(s->interp);
        if (s->fir) fir_free(s->fir);
        s->interp = r;
        s->interp_bank_t.swap(bank_t);
        s->fir = nullptr;
        // The new interpolator must be primed before its first delivered output.
        s->interp_primed = 0;
        return 0;
    }
    std::vector<float> g;
    if (!try_alloc([&] { g.resize(ntaps); })) return -1;
    for (uint64_t i = 0; i < ntaps; ++i) g[i] = taps[i] * scale;
    fir_t* f = fir_create_real(g.data(), ntaps);
    if (f == nullptr) return -1;
    if (s->fir) fir_free(s->fir);
    if (s->interp) resamp_free(s->interp);
    s->fir = f;
    s->interp = nullptr;
    // The FIR path needs no priming, and the interpolator bank is dropped with the interpolator.
    s->interp_bank_t.clear();
    return 0;
}

int kymo_synth_set_bits(kymo_synth_t* s, const uint8_t* pattern, uint64_t n, int32_t modulation) {
    if (s->wtype != KYMO_SYNTH_BITS) return 0;
    // The unsigned cast rejects negative values and values above 3 in one test. 0 selects on/off
    // keying; 1..3 select 2^k-PSK.
    if (static_cast<uint32_t>(modulation) >= 4 || pattern == nullptr || n == 0) return -1;
    std::vector<uint8_t> p;
    if (!try_alloc([&] { p.resize(n); })) return -1;
    // Any non-zero byte counts as 1.
    for (uint64_t i = 0; i < n; ++i) p[i] = pattern[i] != 0;
    s->pattern.swap(p);
    s->pattern_pos = 0;
    s->modulation = modulation;
    return 0;
}

int kymo_synth_set_symbols(kymo_synth_t* s, const cf32* symbols, uint64_t n) {
    if (s->wtype != KYMO_SYNTH_SYMBOLS) return 0;
    if (symbols == nullptr || n == 0) return -1;
    std::vector<cf32> v;
    if (!try_alloc([&] { v.assign(symbols, symbols + n); })) return -1;
    s->symbols.swap(v);
    s->symbols_pos = 0;
    return 0;
}

void kymo_synth_set_chirp_span(kymo_synth_t* s, uint64_t span) {
    // Only the first non-zero span is accepted; later calls leave the span and slope unchanged.
    if (s->wtype != KYMO_SYNTH_CHIRP || span == 0 || s->chirp_span != 0) return;
    s->chirp_span = span;
    // Slope is in cycles per sample, per sample. For example, f_start 0.1, f_stop 0.3 and span 100
    // give 0.002.
    s->chirp_slope = (s->f_stop - s->f_start) / static_cast<double>(span);
}

void kymo_synth_destroy(kymo_synth_t* s) {
    // A null synth is accepted and ignored.
    if (s == nullptr) return;
    free_components(s);
    delete s;
}

}  // namespace vx
