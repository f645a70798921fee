#include "spectrum/ddc.hpp"

#include <cmath>
#include <new>
#include <vector>

#include "core/blob.hpp"
#include "core/status.hpp"
#include "spectrum/cic.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/lo.hpp"

namespace vx {

namespace {
// Mixing runs in chunks that stay in cache. The stage outputs do not depend on
// the chunk size, but a halfband's state blob keeps its last held sample even
// when none is held, and that sample does: the size is part of the state.
constexpr uint64_t kChunk = 4096;
}  // namespace

struct ddc_t {
    lo_t* lo = nullptr;
    ddc_chain_t* chain = nullptr;
    std::vector<cf32> mix;  // kChunk samples
};

ddc_t* ddc_create(double f, double ratio) { return ddc_create_plan(f, ratio, ddc_plan(ratio)); }

ddc_t* ddc_create_plan(double f, double ratio, const ddc_plan_t& plan) {
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return nullptr;
    ddc_t* d = new (std::nothrow) ddc_t;
    if (d == nullptr) return nullptr;
    d->lo = lo_create(f);
    d->chain = ddc_chain_create_plan(ratio, plan);
    bool ok = d->lo != nullptr && d->chain != nullptr && ddc_chain_reserve(d->chain, kChunk);
    if (ok) {
        try {
            d->mix.resize(kChunk);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        ddc_free(d);
        return nullptr;
    }
    return d;
}

uint64_t ddc_execute(ddc_t* d, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (d == nullptr || x == nullptr || out == nullptr || n == 0) return 0;
    cf32* buf = d->mix.data();
    // A leading CIC mixes as it reads its input: no mixed copy of the block.
    const bool cic_first = ddc_chain_stage_kind(d->chain, 0) == DDC_STAGE_CIC;
    const int stages = ddc_chain_num_stages(d->chain);
    if (cic_first && stages == 1)
        return cic_execute_mixed(static_cast<cic_t*>(ddc_chain_stage(d->chain, 0)), d->lo, x, n,
                                 out, cap);
    uint64_t produced = 0;
    for (uint64_t i = 0; i < n; i += kChunk) {
        const uint64_t m = n - i < kChunk ? n - i : kChunk;
        if (cic_first) {
            cic_t* cic = static_cast<cic_t*>(ddc_chain_stage(d->chain, 0));
            const uint64_t k = cic_execute_mixed(cic, d->lo, x + i, m, buf, kChunk);
            produced += ddc_chain_execute_from(d->chain, 1, buf, k, out + produced, cap - produced);
        } else {
            lo_mix(d->lo, x + i, m, buf);
            produced += ddc_chain_execute(d->chain, buf, m, out + produced, cap - produced);
        }
    }
    return produced;
}

bool ddc_single_cic(const ddc_t* d, uint32_t* factor, uint32_t* phase) {
    if (ddc_chain_num_stages(d->chain) != 1 || ddc_chain_stage_kind(d->chain, 0) != DDC_STAGE_CIC)
        return false;
    const cic_t* c = static_cast<const cic_t*>(ddc_chain_stage(d->chain, 0));
    *factor = cic_factor(c);
    *phase = cic_phase(c);
    return true;
}

void ddc_set_freq(ddc_t* d, double f) { lo_set_freq(d->lo, f); }

void ddc_reset(ddc_t* d) {
    lo_reset(d->lo);
    ddc_chain_reset(d->chain);
}

const lo_t* ddc_lo(const ddc_t* d) { return d->lo; }
const ddc_chain_t* ddc_chain(const ddc_t* d) { return d->chain; }

namespace {
// The resampling ratio (which a restore must match), the oscillator, the chain.
struct DdcBlob {
    static constexpr char kMagic[4] = {'D', 'D', 'C', '_'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class D>
    static void fields(Io& io, D& d) {
        const double ratio = ddc_chain_ratio(d.chain);
        io.f64(ratio, blob::equals(ratio));
        io.nested(d.lo, kLoState);
        io.nested(d.chain, kDdcChainState);
    }
};
}  // namespace

size_t ddc_state_bytes(const ddc_t* d) { return blob::state_bytes<DdcBlob>(*d); }

void ddc_get_state(const ddc_t* d, uint8_t* dst) { blob::get_state<DdcBlob>(*d, dst); }

int ddc_set_state(ddc_t* d, const uint8_t* src, size_t len) {
    return blob::set_state<DdcBlob>(*d, src, len);
}

bool ddc_state_valid(const ddc_t* d, const uint8_t* src, size_t len) {
    return blob::state_valid<DdcBlob>(*d, src, len);
}

void ddc_free(ddc_t* d) {
    if (d == nullptr) return;
    lo_free(d->lo);
    ddc_chain_free(d->chain);
    delete d;
}

}  // namespace vx
