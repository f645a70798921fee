#include "spectrum/halfband.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "core/blob.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr uint64_t kRing = 32;  // mirrored: 2 x 32 entries
constexpr uint64_t kHistory = 18;  // the oldest odd-position input an output reads
constexpr uint64_t kLine = 1024;   // pairs per pass of the block path

// First half of the symmetric design; the filter weights are half of these.
constexpr float kDesign[9] = {
    0.001579053234308958f, -0.004675773438066244f, 0.010443178936839104f,
    -0.020174624398350716f, 0.035798925906419754f, -0.06086637079715729f,
    0.10411340743303299f,  -0.19753780961036682f, 0.6316009163856506f,
};
}  // namespace

struct halfband_t {
    float g[9];
    cf32 ring_a[2 * kRing];  // even-position inputs
    cf32 ring_b[2 * kRing];  // odd-position inputs
    uint64_t idx_a = 0;
    uint64_t idx_b = 0;
    bool held = false;
    cf32 held_sample{};
    // Block path: kHistory inputs from the rings, then kLine pairs, per stream.
    std::vector<cf32> line_a, line_b;
};

namespace {
void push(cf32* ring, uint64_t& idx, cf32 x) {
    idx = (idx - 1) & (kRing - 1);
    ring[idx] = x;
    ring[idx + kRing] = x;
}

}  // namespace

halfband_t* halfband_create() {
    halfband_t* h = new (std::nothrow) halfband_t;
    if (h == nullptr) return nullptr;
    try {
        h->line_a.resize(kHistory + kLine);
        h->line_b.resize(kHistory + kLine);
    } catch (...) {
        delete h;
        return nullptr;
    }
    for (int i = 0; i < 9; ++i) h->g[i] = 0.5f * kDesign[i];
    halfband_reset(h);
    return h;
}

namespace {

// Outputs for consecutive pairs over the even (la) and odd (lb) input lines,
// interleaved floats, kHistory samples of history first: output(), lane by
// lane, with the same sums in the same order.
VX_CLONES_WIDE void block_outputs(const float* g, const float* la, const float* lb, float* y,
                                  uint64_t n_floats) {
    using simd::v16f;
    constexpr uint64_t kWide = 16;
    const uint64_t a9 = 2 * (kHistory - 9);
    uint64_t f = 0;
    for (; f + kWide <= n_floats; f += kWide) {
        v16f acc = 0.5f * simd::load<v16f>(la + f + a9);
        for (uint64_t i = 0; i < 9; ++i) {
            const v16f near = simd::load<v16f>(lb + f + 2 * (kHistory - 1 - i));
            const v16f far = simd::load<v16f>(lb + f + 2 * i);
            acc += g[i] * (near + far);
        }
        simd::store(y + f, acc);
    }
    for (; f < n_floats; ++f) {
        float acc = 0.5f * la[f + a9];
        for (uint64_t i = 0; i < 9; ++i) acc += g[i] * (lb[f + 2 * (kHistory - 1 - i)] + lb[f + 2 * i]);
        y[f] = acc;
    }
}

// The rings as `pairs` pushes of pair(k) for k < pairs leave them: only the
// last kRing pushes can still be there.
template <class Pair>
void push_pairs(halfband_t* h, uint64_t pairs, Pair pair) {
    const uint64_t kept = std::min(pairs, kRing);
    h->idx_a = (h->idx_a - (pairs - kept)) & (kRing - 1);
    h->idx_b = (h->idx_b - (pairs - kept)) & (kRing - 1);
    for (uint64_t k = pairs - kept; k < pairs; ++k) {
        const auto [a, b] = pair(k);
        push(h->ring_a, h->idx_a, a);
        push(h->ring_b, h->idx_b, b);
    }
}

}  // namespace

uint64_t halfband_execute(halfband_t* h, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (h == nullptr || x == nullptr || n == 0) return 0;
    if (h->held && cap == 0) return 0;
    // Pair k: (held sample, x[0]) first when one is held, then x[i0 + 2 j], x[i0 + 2 j + 1].
    const uint64_t first = h->held ? 1 : 0;
    const uint64_t i0 = first;
    const uint64_t pairs = std::min(cap, first + (n - i0) / 2);
    const cf32 held = h->held_sample;
    const auto pair = [&](uint64_t k) -> std::pair<cf32, cf32> {
        if (k < first) return {held, x[0]};
        const uint64_t i = i0 + 2 * (k - first);
        return {x[i], x[i + 1]};
    };
    cf32* la = h->line_a.data();
    cf32* lb = h->line_b.data();
    for (uint64_t k = 0; k < kHistory; ++k) {
        la[kHistory - 1 - k] = h->ring_a[h->idx_a + k];
        lb[kHistory - 1 - k] = h->ring_b[h->idx_b + k];
    }
    for (uint64_t j = 0; j < pairs; j += kLine) {
        const uint64_t m = std::min(kLine, pairs - j);
        for (uint64_t k = 0; k < m; ++k) std::tie(la[kHistory + k], lb[kHistory + k]) = pair(j + k);
        block_outputs(h->g, reinterpret_cast<const float*>(la), reinterpret_cast<const float*>(lb),
                      reinterpret_cast<float*>(out + j), 2 * m);
        std::copy(la + m, la + m + kHistory, la);
        std::copy(lb + m, lb + m + kHistory, lb);
    }
    push_pairs(h, pairs, pair);
    h->held = false;
    const uint64_t used = pairs == 0 ? 0 : i0 + 2 * (pairs - first);
    if (used < n) {
        h->held = true;
        h->held_sample = x[used];
    }
    return pairs;
}

void halfband_reset(halfband_t* h) {
    std::fill(std::begin(h->ring_a), std::end(h->ring_a), cf32{});
    std::fill(std::begin(h->ring_b), std::end(h->ring_b), cf32{});
    h->idx_a = h->idx_b = 0;
    h->held = false;
    h->held_sample = cf32{};
}

namespace {
struct HalfbandBlob {
    static constexpr char kMagic[4] = {'H', 'B', 'D', 'C'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class H>
    static void fields(Io& io, H& h) {
        io.u64(h.idx_a, blob::below(kRing));
        io.u64(h.idx_b, blob::below(kRing));
        io.u32(h.held);
        io.cf32s(&h.held_sample, 1);
        io.cf32s(h.ring_a, std::size(h.ring_a));
        io.cf32s(h.ring_b, std::size(h.ring_b));
    }
};
}  // namespace

size_t halfband_state_bytes(const halfband_t* h) { return blob::state_bytes<HalfbandBlob>(*h); }

void halfband_get_state(const halfband_t* h, uint8_t* dst) {
    blob::get_state<HalfbandBlob>(*h, dst);
}

int halfband_set_state(halfband_t* h, const uint8_t* src, size_t len) {
    return blob::set_state<HalfbandBlob>(*h, src, len);
}

bool halfband_state_valid(const halfband_t* h, const uint8_t* src, size_t len) {
    return blob::state_valid<HalfbandBlob>(*h, src, len);
}

double halfband_power_gain(double nu) {
    // Centre weight 0.5, weights kDesign[i] / 2 at the distances +-(17 - 2i).
    double g = 0.5;
    for (int i = 0; i < 9; ++i)
        g += static_cast<double>(0.5f * kDesign[i]) * 2.0 *
             std::cos(2.0 * std::numbers::pi * nu * (17 - 2 * i));
    return g * g;
}

void halfband_free(halfband_t* h) { delete h; }

}  // namespace vx
