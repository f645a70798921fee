/*
 * Creates, runs and serialises the Gold code generator. Creation masks the taps and seeds to the
 * register width and starts both registers at their seeds. The snapshot blob carries only the two
 * running registers, so restoring one needs a generator built with the same taps, seeds and
 * length.
 */
#include "kymo/gold.hpp"


#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
struct GoldBlob {
    static constexpr char kMagic[4] = {'G', 'O', 'L', 'D'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class G>
    static void fields(Io& io, G& g) {
        io.u64(g.state_a);
        io.u64(g.state_b);
    }
};
}  // namespace

bool gold_check(uint64_t seed_a, uint64_t seed_b, uint32_t length, refusal_t* why) {
    if (length == 0 || length > 64) return refuse(why, "length must be 1 .. 64, got %u", length);
    if (seed_a == 0) return refuse(why, "seed_a must be non-zero, got 0");
    if (seed_b == 0) return refuse(why, "seed_b must be non-zero, got 0");
    return true;
}

gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b,
                    uint32_t length) {
    if (!gold_check(seed_a, seed_b, length, nullptr)) return nullptr;
    gold_t* g = make_core<gold_t>();
    if (g == nullptr) return nullptr;
    g->length = length;
    // A shift by 64 is undefined, so length 64 takes the all-ones mask directly.
    g->reg_mask = length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
    g->taps_a = taps_a & g->reg_mask;
    g->taps_b = taps_b & g->reg_mask;
    g->seed_a = seed_a & g->reg_mask;
    g->seed_b = seed_b & g->reg_mask;
    gold_reset(g);
    return g;
}

uint64_t gold_generate(gold_t* g, uint64_t n, uint8_t* out, uint64_t cap) {
    // Writes min(n, cap) chips and drops the rest of the request.
    const uint64_t m = n < cap ? n : cap;
    for (uint64_t i = 0; i < m; ++i) out[i] = gold_next(g);
    return m;
}

void gold_reset(gold_t* g) {
    g->state_a = g->seed_a;
    g->state_b = g->seed_b;
}

uint64_t gold_max_out(const gold_t*) { return 0; }

// Size and layout follow GoldBlob::fields: the two registers as 64-bit values.
size_t gold_state_bytes(const gold_t* g) { return blob::state_bytes<GoldBlob>(*g); }

void gold_get_state(const gold_t* g, uint8_t* dst) { blob::get_state<GoldBlob>(*g, dst); }

int gold_set_state(gold_t* g, const uint8_t* src, size_t len) {
    return blob::set_state<GoldBlob>(*g, src, len);
}

void gold_destroy(gold_t* g) { delete g; }

}  // namespace vx
