/*
 * Implements the telemetry coding stages other than Reed-Solomon: an additive randomiser that XORs
 * unpacked bits with a shift-register sequence, and a convolutional encoder that turns each input
 * bit into n output bits. The two standard randomisers read precomputed sequence tables, which are
 * built once on first use; any other parameter record is run bit by bit through its register. A
 * static ops table binds these stage callbacks, together with the Reed-Solomon ones, to their
 * stage kinds.
 */
#include "kymo/ccsds_tm.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include "core/simd.hpp"
#include "kymo/ccsds_rs.hpp"

namespace vx {
namespace {

// Whole periods of each randomiser's output, built once.
struct RandomiserTable {
    std::vector<uint8_t> seq8, seq17;
};
RandomiserTable g_rand;
std::once_flag g_rand_once;

// Before each shift, the register's top stage is XORed into the bit, and the parity of the tapped
// stages enters at bit 0. Masking at the top of the loop drops the bit shifted out. With
// RANDOMISER_8, seed 0xFF makes the first output 1, so the first bit is flipped.
void run_register(const randomiser_params_t& p, uint8_t* bits, uint64_t n) {
    const uint32_t mask = p.width >= 32 ? 0xFFFFFFFFu : (1u << p.width) - 1u;
    uint32_t reg = p.seed;
    for (uint64_t i = 0; i < n; ++i) {
        reg &= mask;
        bits[i] = static_cast<uint8_t>((bits[i] ^ (reg >> (p.width - 1))) & 1u);
        const uint32_t fb = static_cast<uint32_t>(__builtin_parity(reg & p.taps));
        reg = reg << 1 | fb;
    }
}

const RandomiserTable& rand_tables() {
    std::call_once(g_rand_once, [] {
        // XORing zeros with the register leaves the raw sequence, here one 255-bit period.
        std::vector<uint8_t> one(255, 0);
        run_register(RANDOMISER_8, one.data(), 255);
        // Thirty-two periods: the XOR then runs in long stretches.
        for (int k = 0; k < 32; ++k) g_rand.seq8.insert(g_rand.seq8.end(), one.begin(), one.end());
        g_rand.seq17.assign(131071, 0);
        run_register(RANDOMISER_17, g_rand.seq17.data(), 131071);
    });
    return g_rand;
}

// d[i] = (b[i] ^ s[i]) & 1, a whole vector of bytes at a time; d may be b
// (then the in-place loop, which needs no overlap check to vectorise).
VX_CLONES_WIDE void xor_low_bits(const uint8_t* __restrict b, const uint8_t* __restrict s,
                                 uint8_t* __restrict d, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>((b[i] ^ s[i]) & 1u);
}
VX_CLONES_WIDE void xor_low_bits(uint8_t* __restrict b, const uint8_t* __restrict s,
                                 uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((b[i] ^ s[i]) & 1u);
}

// Cuts the span into chunks as long as the table and XORs each one against the table from its
// start. The table holds whole periods, so every restart stays in phase. Example: 10000 bits
// against the 8160-bit seq8 go as 8160 bits, then 1840.
void xor_periodic(const std::vector<uint8_t>& seq, const uint8_t* src, uint8_t* dst, uint64_t n) {
    const uint64_t period = seq.size();
    for (uint64_t start = 0; start < n; start += period) {
        const uint64_t len = n - start < period ? n - start : period;
        // Equal pointers take the in-place overload, so the three-pointer one, whose parameters
        // are restrict-qualified, only ever gets distinct spans.
        if (src == dst) xor_low_bits(dst + start, seq.data(), len);
        else xor_low_bits(src + start, seq.data(), dst + start, len);
    }
}

}  // namespace

const randomiser_params_t* randomiser_for_depth(uint32_t depth) {
    return depth == 2 ? &RANDOMISER_8 : &RANDOMISER_17;
}

void randomise_bits_into(const randomiser_params_t* p, const uint8_t* src, uint8_t* dst,
                         uint64_t n) {
    if (p == nullptr || src == nullptr || dst == nullptr || n == 0) return;
    const RandomiserTable& t = rand_tables();
    // Records are matched by address, so a separate record holding the same values takes the
    // register path below.
    if (p == &RANDOMISER_8) {
        xor_periodic(t.seq8, src, dst, n);
    } else if (p == &RANDOMISER_17) {
        xor_periodic(t.seq17, src, dst, n);
    } else if (p->width >= 1 && p->width <= 32) {
        if (dst != src) std::memmove(dst, src, static_cast<size_t>(n));
        run_register(*p, dst, n);
    }
}

void randomise_bits(const randomiser_params_t* p, uint8_t* bits, uint64_t n) {
    randomise_bits_into(p, bits, bits, n);
}

int randomise_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void*) {
    randomise_bits(randomiser_for_depth(stage ? stage->depth : 0), bits, n);
    return 0;
}

// XOR is its own inverse, so undo reruns the same sequence. It writes the same check record that
// crc16_stage_undo gives for a matching trailer.
int randomise_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                         kymo_stage_check_t* result, void*) {
    randomise_bits(randomiser_for_depth(stage ? stage->depth : 0), bits, n);
    if (result != nullptr) *result = kymo_stage_check_t{1, 1, 0, 0, 1};
    return 0;
}

uint64_t conv_encode(uint32_t* state, const conv_params_t* p, const uint8_t* in,
                     uint64_t in_bits, uint8_t* out, uint64_t capacity) {
    if (p == nullptr || in == nullptr || out == nullptr || in_bits == 0) return 0;
    if (p->k < 2 || p->k > 9 || p->n < 1 || p->n > 6) return 0;
    for (uint32_t j = 0; j < p->n; ++j)
        if (p->gen[j] == 0 || p->gen[j] >= (1u << p->k)) return 0;
    // Dividing capacity instead of multiplying keeps in_bits x n from overflowing.
    if (in_bits > capacity / p->n) return 0;
    const uint32_t hist = (1u << (p->k - 1)) - 1u;
    uint32_t st = state != nullptr ? *state & hist : 0;
    for (uint64_t i = 0; i < in_bits; ++i) {
        // Example for CCSDS from state 0 with input 1: r = 0x40, and both generators see parity 1.
        // Invert bit 1 flips the second output, giving 1 then 0. The state becomes 0x20.
        const uint32_t r = (static_cast<uint32_t>(in[i] & 1u) << (p->k - 1)) | st;
        uint8_t* o = out + i * p->n;
        for (uint32_t j = 0; j < p->n; ++j)
            o[j] = static_cast<uint8_t>((__builtin_parity(r & p->gen[j]) ^ (p->invert >> j)) & 1u);
        st = r >> 1;
    }
    if (state != nullptr) *state = st;
    return in_bits * p->n;
}

uint64_t conv_stage_emit(const kymo_stage_t*, const uint8_t* in, uint64_t in_bits, uint8_t* out,
                         uint64_t capacity, void* context) {
    uint32_t zero = 0;
    // Without a context, each call starts from the zero state and its final state is discarded;
    // with one, the state carries across calls.
    uint32_t* state = context != nullptr ? static_cast<uint32_t*>(context) : &zero;
    return conv_encode(state, &CONV_CCSDS, in, in_bits, out, capacity);
}

namespace {
const kymo_stage_ops_t kCcsdsTm[] = {
    {KYMO_STAGE_RS, rs_stage_apply, nullptr, rs_stage_undo},
    {KYMO_STAGE_RANDOMISE, randomise_stage_apply, nullptr, randomise_stage_undo},
    {KYMO_STAGE_CONV, nullptr, conv_stage_emit, nullptr},
};
const kymo_ops_table_t kCcsdsTmTable = {kCcsdsTm, 3, nullptr};
}  // namespace

const kymo_ops_table_t* ccsds_tm_ops() { return &kCcsdsTmTable; }

}  // namespace vx
