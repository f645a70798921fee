#include "spectrum/halfband.hpp"

#include <algorithm>
#include <new>

#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr uint64_t kRing = 32;  // mirrored: 2 x 32 entries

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
};

namespace {
void push(cf32* ring, uint64_t& idx, cf32 x) {
    idx = (idx - 1) & (kRing - 1);
    ring[idx] = x;
    ring[idx + kRing] = x;
}

cf32 output(const halfband_t* h) {
    const cf32* a = h->ring_a + h->idx_a;
    const cf32* b = h->ring_b + h->idx_b;
    float re = 0.5f * a[9].real();
    float im = 0.5f * a[9].imag();
    for (int i = 0; i < 9; ++i) {
        re += h->g[i] * (b[1 + i].real() + b[18 - i].real());
        im += h->g[i] * (b[1 + i].imag() + b[18 - i].imag());
    }
    return {re, im};
}
}  // namespace

halfband_t* halfband_create() {
    halfband_t* h = new (std::nothrow) halfband_t;
    if (h == nullptr) return nullptr;
    for (int i = 0; i < 9; ++i) h->g[i] = 0.5f * kDesign[i];
    halfband_reset(h);
    return h;
}

uint64_t halfband_execute(halfband_t* h, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (h == nullptr || x == nullptr || n == 0) return 0;
    uint64_t i = 0, j = 0;
    if (h->held) {
        if (cap == 0) return 0;
        push(h->ring_a, h->idx_a, h->held_sample);
        push(h->ring_b, h->idx_b, x[0]);
        out[j++] = output(h);
        h->held = false;
        i = 1;
    }
    while (n - i >= 2 && j < cap) {
        push(h->ring_a, h->idx_a, x[i]);
        push(h->ring_b, h->idx_b, x[i + 1]);
        out[j++] = output(h);
        i += 2;
    }
    if (i < n) {
        h->held = true;
        h->held_sample = x[i];
    }
    return j;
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

void halfband_free(halfband_t* h) { delete h; }

}  // namespace vx
