/*
 * Generates reproducible complex Gaussian noise. A seed is expanded by SplitMix64 into the
 * xoshiro256++ state, and each sample takes two draws: one for the Box-Muller radius and one for a
 * 16-bit angle into the shared sine table. kymo_awgn_generate reproduces kymo_awgn_next sample for
 * sample. The blob functions save and restore only s and lanes, so seed, sigma and the table come
 * from creation.
 */
#include "kymo/awgn.hpp"


#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"
#include "spectrum/lo.hpp"

namespace vx {

namespace {
struct AwgnBlob {
    static constexpr char kMagic[4] = {'A', 'W', 'G', 'N'};
    // The magic and layout tag identify the blob, and fields lists what is written, in order.
    static constexpr uint16_t kLayout = 1;
    template <class Io, class G>
    static void fields(Io& io, G& g) {
        io.u64s(g.s, std::size(g.s));
        io.u64s(g.lanes, std::size(g.lanes));
    }
};

// This is the SplitMix64 increment; splitmix_at jumps straight to the n-th output without stepping
// through the earlier ones.
constexpr uint64_t kPhi = 0x9E3779B97F4A7C15ull;

uint64_t splitmix_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// x_n of the SplitMix64 stream for `seed`, n >= 1.
uint64_t splitmix_at(uint64_t seed, uint64_t n) { return splitmix_mix(seed + n * kPhi); }

void seed_state(kymo_awgn_t* g) {
    // s[k] is output k + 1, and lanes word k, lane v is output v + k + 1. So lane 0 of every word
    // equals s[k], and lane v of word k equals lane v + 1 of word k - 1.
    for (uint64_t k = 0; k < 4; ++k) g->s[k] = splitmix_at(g->seed, k + 1);
    for (uint64_t k = 0; k < 4; ++k)
        for (uint64_t lane = 0; lane < 8; ++lane)
            g->lanes[k * 8 + lane] = splitmix_at(g->seed, lane + k + 1);
}
}  // namespace

kymo_awgn_t* kymo_awgn_create(uint64_t seed, float sigma) {
    kymo_awgn_t* g = make_core<kymo_awgn_t>();
    if (g == nullptr) return nullptr;
    g->sine = lo_sine_table();
    g->seed = seed;
    g->sigma = sigma;
    seed_state(g);
    return g;
}

// The same arithmetic as kymo_awgn_next, staged over a block: all draws first,
// then the radii, then the table reads, so the logarithms pipeline.
uint64_t kymo_awgn_generate(kymo_awgn_t* g, uint64_t n, cf32* out, uint64_t cap) {
    constexpr uint64_t kBlock = 256;
    // Writes min(n, cap) samples, so n = 0 or cap = 0 returns 0 without drawing.
    const uint64_t m = n < cap ? n : cap;
    float u[kBlock];
    uint32_t k[kBlock];
    for (uint64_t done = 0; done < m;) {
        const uint64_t c = m - done < kBlock ? m - done : kBlock;
        for (uint64_t i = 0; i < c; ++i) {
            // The top 24 bits plus one, scaled by 2^-24, give u in (0, 1], so the logarithm is
            // finite. The angle draw follows at once, keeping the draw order of kymo_awgn_next.
            u[i] = static_cast<float>((kymo_awgn_draw(g->s) >> 40) + 1) * 5.9604644775390625e-8f;
            k[i] = static_cast<uint32_t>(kymo_awgn_draw(g->s) >> 48);
        }
        for (uint64_t i = 0; i < c; ++i) u[i] = std::log(u[i]);
        for (uint64_t i = 0; i < c; ++i) u[i] = std::sqrt(-2.0f * u[i]) * g->sigma;
        cf32* o = out + done;
        for (uint64_t i = 0; i < c; ++i)
            o[i] = cf32{u[i] * g->sine[(k[i] + 16384u) & 0xFFFFu], u[i] * g->sine[k[i]]};
        done += c;
    }
    return m;
}

// Re-seeding keeps sigma and returns the stream to where creation left it.
void kymo_awgn_reset(kymo_awgn_t* g) { seed_state(g); }

size_t kymo_awgn_state_bytes(const kymo_awgn_t* g) { return blob::state_bytes<AwgnBlob>(*g); }

void kymo_awgn_get_state(const kymo_awgn_t* g, uint8_t* dst) { blob::get_state<AwgnBlob>(*g, dst); }

int kymo_awgn_set_state(kymo_awgn_t* g, const uint8_t* src, size_t len) {
    return blob::set_state<AwgnBlob>(*g, src, len);
}

bool kymo_awgn_state_valid(const kymo_awgn_t* g, const uint8_t* src, size_t len) {
    return blob::state_valid<AwgnBlob>(*g, src, len);
}

void kymo_awgn_destroy(kymo_awgn_t* g) { delete g; }

float kymo_awgn_amplitude(float snr_db, float signal_power) {
    const float p = std::pow(10.0f, snr_db * 0.1f);
    // The noise power is split between two components. At 10 dB and power 1, p = 10 and sigma =
    // sqrt(0.05), about 0.224.
    return std::sqrt(signal_power / (2.0f * p));
}

float kymo_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol) {
    const float k = static_cast<float>(bits_per_symbol);
    // Example: 2 bits per symbol and 4 samples per symbol subtract about 3.01 dB.
    return ebno_db + 10.0f * (std::log10(k) - std::log10(samples_per_symbol));
}

}  // namespace vx
