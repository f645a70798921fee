// The blob walkers: one field description sized, written, checked and loaded,
// and every core's blob written to exactly its stated size.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autogain/autogain_core.hpp"
#include "core/blob.hpp"
#include "delay/delay_core.hpp"
#include "detector/carrier_acq_core.hpp"
#include "detector/detector.hpp"
#include "filter/boxcar.hpp"
#include "filter/fir.hpp"
#include "kymo/awgn.hpp"
#include "kymo/gold.hpp"
#include "kymo/pn.hpp"
#include "kymo/synth.hpp"
#include "spectrum/cic.hpp"
#include "spectrum/ddc.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/halfband.hpp"
#include "spectrum/lo.hpp"
#include "spectrum/psd_core.hpp"
#include "spectrum/resampler.hpp"
#include "spectrum/specan_core.hpp"

using namespace vx;

namespace {

// A component with its own blob, nested in Toy below.
struct Inner {
    // The value walked for this field is checked on load by blob::below(100u) in InnerBlob, so a
    // stored phase of 100 or more is refused.
    uint32_t phase = 0;
};
// Describes Inner's blob: a 16-byte header carrying kMagic, kLayout and the total length, then the
// phase as four bytes, 20 bytes in all (see the reference at p + 89 in the first test).
struct InnerBlob {
    static constexpr char kMagic[4] = {'I', 'N', 'N', 'R'};
    static constexpr uint16_t kLayout = 2;
    template <class Io, class R>
    static void fields(Io& io, R& r) {
        io.u32(r.phase, blob::below(100u));
    }
};
// The four wrappers below adapt the templated walkers to the plain function signatures that
// blob::Part takes, one each for sizing, writing, checking and loading.
size_t inner_bytes(const Inner* c) { return blob::state_bytes<InnerBlob>(*c); }
void inner_get(const Inner* c, uint8_t* d) { blob::get_state<InnerBlob>(*c, d); }
bool inner_valid(const Inner* c, const uint8_t* s, size_t n) {
    return blob::state_valid<InnerBlob>(*c, s, n);
}
int inner_set(Inner* c, const uint8_t* s, size_t n) { return blob::set_state<InnerBlob>(*c, s, n); }
// Bundles the four wrappers so ToyBlob's io.nested can size, write, check and load an Inner as a
// complete blob inside its parent.
constexpr blob::Part<Inner> kInnerPart{inner_bytes, inner_get, inner_valid, inner_set};

// Every kind of field: a size the blob must repeat, a counted run padded to
// the capacity, a value checked against an earlier one, an inner tag, a nested
// blob and a trailing checked field.
struct Toy {
    // The blob repeats this capacity, and on load it must equal the receiving Toy's own cap
    // (blob::equals).
    uint64_t cap = 4;
    // Number of valid samples in run; on load it must be at most cap, so 5 is refused when cap is
    // 4.
    uint64_t count = 0;
    cf32 run[4] = {};
    // Upper bound for pos; it is walked before pos so the check on pos can use it.
    uint64_t limit = 10;
    uint64_t pos = 0;
    bool flag = false;
    double gain = 1.0;
    Inner inner;
    uint8_t last = 0;
};
constexpr char kTagMagic[4] = {'T', 'A', 'G', '_'};
struct ToyBlob {
    static constexpr char kMagic[4] = {'T', 'O', 'Y', '!'};
    static constexpr uint16_t kLayout = 7;
    template <class Io, class R>
    static void fields(Io& io, R& t) {
        // equals(t.cap) compares against the receiver's capacity, so a blob written for a
        // different capacity is refused rather than reinterpreted.
        io.u64(t.cap, blob::equals(t.cap));
        // The value returned is used as the run length below, so the sample's count of 2 gives two
        // samples and 16 bytes of padding.
        const uint64_t n = io.u64(t.count, blob::at_most(t.cap));
        // Each cf32 takes 8 bytes, the real and imaginary floats in that order.
        io.cf32s(t.run, n);
        // Pads the run to the full capacity, so the run always takes 8 * cap bytes whatever count
        // is; with cap 4 and n 2 this adds 16 zero bytes.
        io.zeros(8 * (t.cap - n));
        // The returned limit is the one the next field is checked against: on load it is the
        // blob's value, not the receiver's.
        const uint64_t limit = io.u64(t.limit);
        // Checked against limit as walked, so with the blob's limit of 7 a stored pos of 7 is
        // refused even though the receiver's default limit is 10.
        io.u64(t.pos, blob::below(limit));
        // The bool takes one byte, so the following f64 starts at an odd offset; the walk inserts
        // no alignment padding.
        io.u8(t.flag);
        io.f64(t.gain);
        // A header with no payload: 16 bytes holding kTagMagic, layout 1 and the stored number 40,
        // checked on load like any other header.
        io.tag(kTagMagic, 1, 40);
        // Writes Inner's own complete 20-byte blob through kInnerPart; on load its header and
        // field checks take part in the refusal of the whole Toy.
        io.nested(&t.inner, kInnerPart);
        // The bound is given as uint8_t to match the u8 field; a stored 200 is refused, 199 would
        // pass.
        io.u8(t.last, blob::below(uint8_t{200}));
    }
};

// Every value passes its check: count 2 <= cap 4, pos 6 < limit 7, phase 42 < 100 and last 9 <
// 200.
Toy sample_toy() {
    Toy t;
    t.count = 2;
    t.run[0] = {1.5f, -2.0f};
    t.run[1] = {3.0f, 0.25f};
    t.limit = 7;
    t.pos = 6;
    t.flag = true;
    t.gain = -0.5;
    t.inner.phase = 42;
    t.last = 9;
    return t;
}

// Sizes the buffer with state_bytes and then fills it, the same order a caller of any core's
// functions must follow.
std::vector<uint8_t> blob_of(const Toy& t) {
    std::vector<uint8_t> b(blob::state_bytes<ToyBlob>(t));
    blob::get_state<ToyBlob>(t, b.data());
    return b;
}

TEST(BlobWalk, WritesTheDescribedBytesInOrder) {
    const Toy t = sample_toy();
    const std::vector<uint8_t> b = blob_of(t);
    // Reference: the same layout written by hand with the little-endian helpers.
    std::vector<uint8_t> want(16 + 8 + 8 + 32 + 8 + 8 + 1 + 8 + 16 + 20 + 1);
    // 16 header + 8 cap + 8 count + 32 padded run + 8 limit + 8 pos + 1 flag + 8 gain + 16 tag +
    // 20 nested + 1 last = 126 bytes.
    ASSERT_EQ(b.size(), want.size());
    // The length written into the header is the whole blob, header included: 126 here.
    blob::write_header(want.data(), ToyBlob::kMagic, 7, want.size());
    // Offsets below count from the end of the 16-byte header.
    uint8_t* p = want.data() + 16;
    blob::put_u64(p, 4);
    blob::put_u64(p + 8, 2);
    blob::put_f32(p + 16, 1.5f);
    blob::put_f32(p + 20, -2.0f);
    blob::put_f32(p + 24, 3.0f);
    blob::put_f32(p + 28, 0.25f);
    // Payload bytes 32 to 47 are the padding for the two unused run slots and stay zero from the
    // vector's initialisation.
    blob::put_u64(p + 48, 7);
    blob::put_u64(p + 56, 6);
    // Flag at 64, so gain starts at payload offset 65 with no alignment gap.
    p[64] = 1;
    blob::put_f64(p + 65, -0.5);
    blob::write_header(p + 73, kTagMagic, 1, 40);
    // The nested header states 20, its own header plus the four phase bytes.
    blob::write_header(p + 89, InnerBlob::kMagic, 2, 20);
    blob::put_u32(p + 105, 42);
    // The last field sits at payload offset 109, making 16 + 110 = 126 bytes.
    p[109] = 9;
    EXPECT_EQ(b, want);
}

TEST(BlobWalk, LoadsWhatWasWritten) {
    const std::vector<uint8_t> b = blob_of(sample_toy());
    Toy u;
    // Loads into a default Toy whose count, run, limit, pos, flag, gain and phase all differ from
    // the sample's.
    ASSERT_EQ(blob::set_state<ToyBlob>(u, b.data(), b.size()), VX_OK);
    // Writing the loaded Toy again and getting the same bytes shows every field was restored,
    // padding included.
    EXPECT_EQ(blob_of(u), b);
    EXPECT_EQ(u.count, 2u);
    EXPECT_EQ(u.run[1], cf32(3.0f, 0.25f));
    EXPECT_TRUE(u.flag);
    EXPECT_EQ(u.inner.phase, 42u);
}

// Each corruption is refused and leaves every field, nested ones included, as it was.
TEST(BlobWalk, RefusalsChangeNothing) {
    // Each case starts from this valid 126-byte blob and corrupts one thing.
    const std::vector<uint8_t> good = blob_of(sample_toy());
    const struct {
        const char* name;
        // Offsets are into the whole blob; 16 + x is payload offset x from the reference layout
        // above.
        size_t at;  // byte to overwrite (SIZE_MAX: cut the last byte instead)
        uint8_t value;
    } cases[] = {
        {"magic", 0, 'X'},
        {"layout", 4, 8},
        {"length field", 8, 0},
        {"repeated size", 16, 5},
        {"count past capacity", 24, 5},
        {"position past the earlier limit", 16 + 56, 7},
        {"inner tag", 16 + 73, 'x'},
        {"nested header", 16 + 89 + 1, 'x'},
        {"nested check", 16 + 105, 100},
        {"last field check", 16 + 109, 200},
        {"truncated", SIZE_MAX, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = good;
        // Cutting one byte makes the data shorter than both the stated length and the described
        // layout.
        if (c.at == SIZE_MAX) bad.pop_back();
        else bad[c.at] = c.value;
        Toy t;
        // A phase unlike the sample's 42, so a partly applied nested load would show in the
        // snapshot.
        t.inner.phase = 3;
        // The snapshot is the Toy's own blob, so it covers every walked field, the nested one
        // included.
        const std::vector<uint8_t> before = blob_of(t);
        EXPECT_EQ(blob::set_state<ToyBlob>(t, bad.data(), bad.size()), VX_ERR_INVALID) << c.name;
        // Comparing blobs proves that no field, not even one walked before the failing check, was
        // written.
        EXPECT_EQ(blob_of(t), before) << c.name;
    }
}

// A core's blob functions, type-erased for the table below.
struct CoreBlob {
    std::string name;
    std::function<size_t()> bytes;
    std::function<void(uint8_t*)> get;
    std::function<int(const uint8_t*, size_t)> set;
    // Holds the core with a deleter that calls the core's own release function; the lambdas only
    // capture the raw pointer, so the core lives as long as this CoreBlob or a copy of it.
    std::shared_ptr<void> owner;
};

template <class T, class Bytes, class Get, class Set, class Free>
CoreBlob core_blob(std::string name, T* core, Bytes bytes, Get get, Set set, Free release) {
    // Each lambda binds the same core pointer to one of the core's blob functions, giving every
    // core the same call shape for the loop below.
    return CoreBlob{std::move(name), [=] { return bytes(core); }, [=](uint8_t* d) { get(core, d); },
                    [=](const uint8_t* s, size_t n) { return set(core, s, n); },
                    std::shared_ptr<void>(core, [=](void* p) { release(static_cast<T*>(p)); })};
}

// One entry per core, each created with fixed small parameters; creation is not checked here but
// by the owner test in the loop.
std::vector<CoreBlob> every_core() {
    std::vector<CoreBlob> v;
    // Shared by the FIR and detector entries.
    const std::vector<cf32> taps = {{1, 0}, {0.5f, -1}, {0, 2}};
    v.push_back(core_blob("gold", gold_create(0x211, 1, 0x3, 1, 10), gold_state_bytes,
                          gold_get_state, gold_set_state, gold_destroy));
    v.push_back(core_blob("pn", pn_create(0x9, 1, 7, 0), pn_state_bytes, pn_get_state,
                          pn_set_state, pn_destroy));
    v.push_back(core_blob("awgn", kymo_awgn_create(5, 0.5f), kymo_awgn_state_bytes,
                          kymo_awgn_get_state, kymo_awgn_set_state, kymo_awgn_destroy));
    v.push_back(core_blob("boxcar", boxcar_create(5, 2.0), boxcar_state_bytes, boxcar_get_state,
                          boxcar_set_state, boxcar_free));
    v.push_back(core_blob("fir", fir_create(taps.data(), taps.size()), fir_state_bytes,
                          fir_get_state, fir_set_state, fir_free));
    v.push_back(core_blob("delay", delay_create(5), delay_state_bytes, delay_get_state,
                          delay_set_state, delay_free));
    v.push_back(core_blob("autogain", autogain_create(0.0, 0.01, 0.1), autogain_state_bytes,
                          autogain_get_state, autogain_set_state, autogain_free));
    v.push_back(core_blob("detector", det_create(taps.data(), taps.size(), 2, 0, 2, 0.0f),
                          det_state_bytes, det_get_state, det_set_state, det_free));
    v.push_back(core_blob("lo", lo_create(0.1), lo_state_bytes, lo_get_state, lo_set_state,
                          lo_free));
    v.push_back(core_blob("cic", cic_create(8), cic_state_bytes, cic_get_state, cic_set_state,
                          cic_free));
    v.push_back(core_blob("halfband", halfband_create(), halfband_state_bytes,
                          halfband_get_state, halfband_set_state, halfband_free));
    v.push_back(core_blob("resampler", resamp_create(0.37), resamp_state_bytes, resamp_get_state,
                          resamp_set_state, resamp_free));
    v.push_back(core_blob("psd", psd_create(64, 1000.0, 0, 0.0f, 2, 1.0, 0), psd_state_bytes,
                          psd_get_state, psd_set_state, psd_free));
    v.push_back(core_blob("ddc chain", ddc_chain_create(0.013), ddc_chain_state_bytes,
                          ddc_chain_get_state, ddc_chain_set_state, ddc_chain_free));
    v.push_back(core_blob("ddc", ddc_create(0.2, 0.013), ddc_state_bytes, ddc_get_state,
                          ddc_set_state, ddc_free));
    v.push_back(core_blob("specan", specan_create(2.048e6, 200e3, 500.0, 0, 0, 0, 1.0, 0, 0, 2),
                          specan_state_bytes, specan_get_state, specan_set_state, specan_free));
    v.push_back(core_blob("carrier acquisition",
                          carrier_acq_create(8000.0, 1000.0, 0.0, 4, 0, 0.0f, nullptr, 0, 1e-3,
                                             0.9, 2.0, true, 100),
                          carrier_acq_state_bytes, carrier_acq_get_state, carrier_acq_set_state,
                          carrier_acq_free));
    v.push_back(core_blob("synthesiser",
                          kymo_synth_create(KYMO_SYNTH_BPSK, 1e6, 1e3, 10.0, 0, 1, 8, 7, 0, 0, 0.0),
                          kymo_synth_state_bytes, kymo_synth_get_state, kymo_synth_set_state,
                          kymo_synth_destroy));
    return v;
}

// The writer fills exactly the size the sizer states, the header repeats it,
// and the core takes its own blob back but not a shortened one.
TEST(BlobWalk, EveryCoreWritesItsStatedSize) {
    for (const CoreBlob& c : every_core()) {
        // owner compares equal to nullptr when a create call returned null, so a failed creation
        // stops before any blob function runs.
        ASSERT_NE(c.owner, nullptr) << c.name;
        const size_t n = c.bytes();
        // Eight guard bytes of 0xA5 past the stated size reveal any write beyond it.
        std::vector<uint8_t> buf(n + 8, 0xA5);
        c.get(buf.data());
        // The total length is stored as a u32 at header offset 8.
        EXPECT_EQ(blob::get_u32(buf.data() + 8), n) << c.name;
        for (size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << c.name;
        EXPECT_EQ(c.set(buf.data(), n), VX_OK) << c.name;
        // A blob one byte short of its stated size must be refused.
        EXPECT_EQ(c.set(buf.data(), n - 1), VX_ERR_INVALID) << c.name;
    }
}

// A blob whose last nested component is refused leaves the components before
// it (restored first by a naive loader) untouched as well.
TEST(BlobWalk, NestedRefusalLeavesEarlierComponents) {
    // Two synthesisers built with identical parameters, so their blobs have the same size and
    // layout.
    kymo_synth_t* a = kymo_synth_create(KYMO_SYNTH_BPSK, 1e6, 1e3, 10.0, 0, 1, 8, 7, 0, 0, 0.0);
    kymo_synth_t* b = kymo_synth_create(KYMO_SYNTH_BPSK, 1e6, 1e3, 10.0, 0, 1, 8, 7, 0, 0, 0.0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a->lo, nullptr);
    ASSERT_NE(a->pn, nullptr);
    std::vector<cf32> out(1000);
    // Running a for 1000 samples moves its state away from b's fresh state.
    kymo_synth_steps(a, out.data(), out.size());
    std::vector<uint8_t> blob(kymo_synth_state_bytes(a));
    kymo_synth_get_state(a, blob.data());
    std::vector<uint8_t> before(kymo_synth_state_bytes(b));
    kymo_synth_get_state(b, before.data());
    // The offset is the first byte of the PN component's blob, its first magic byte, so only the
    // final component fails its check.
    blob[blob.size() - pn_state_bytes(a->pn)] ^= 0xFF;  // the PN blob comes last
    // Components earlier in the blob are valid, so a loader that applied them one by one would
    // already have changed b.
    EXPECT_EQ(kymo_synth_set_state(b, blob.data(), blob.size()), VX_ERR_INVALID);
    std::vector<uint8_t> after(before.size());
    kymo_synth_get_state(b, after.data());
    // b's full state matches its snapshot from before the load, so none of the earlier components
    // were applied.
    EXPECT_EQ(after, before);
    kymo_synth_destroy(a);
    kymo_synth_destroy(b);
}

}  // namespace
