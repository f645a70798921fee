// Probe registration, emission thinning, ring full/dropping, and the gain
// control's attachment, on contexts made by the telemetry core.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "autogain/autogain_core.hpp"
#include "telemetry/tlm_context.hpp"

using namespace vx;

namespace {
// Tests telemetry contexts, each holding a record ring of fixed capacity, an optional tag of up to
// 8 bytes and up to 64 named probes. Registering a name returns a probe id, and registering an
// existing name again keeps its id and takes the new decimation. Each emit on a probe is thinned
// by that decimation before it enters the ring. When the ring is full, the record is dropped and
// counted rather than written. The auto gain control attaches by registering a gain and a level
// probe per object. One helper builds names such as "p5"; another reads every pending record into
// a vector.
std::string numbered(const char* stem, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%d", stem, i);
    return buf;
}

std::vector<vx_tlm_record_t> drain(vx_tlm_t* ctx) {
    std::vector<vx_tlm_record_t> out(tlm_pending(ctx));
    out.resize(tlm_read(ctx, out.data(), out.size()));
    return out;
}
}  // namespace

TEST(TlmContext, CreateRefusals) {
    const uint8_t tag[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    // Capacities 3 and 1000 are refused, as are values beyond the maximum; 0, 1 and 1024 are
    // accepted below.
    for (uint64_t cap : {uint64_t{3}, uint64_t{1000}, TLM_MAX_CAPACITY * 2, ~uint64_t{0}})
        EXPECT_EQ(tlm_create(cap, nullptr, 0), nullptr) << cap;
    // A 9-byte tag and a null tag with a nonzero length are both refused.
    EXPECT_EQ(tlm_create(4, tag, 9), nullptr);
    EXPECT_EQ(tlm_create(4, nullptr, 2), nullptr);
    for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{1024}}) {
        vx_tlm_t* ctx = tlm_create(cap, tag, 8);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->ring->capacity, cap);
        EXPECT_EQ(std::memcmp(ctx->tag, tag, 8), 0);
        tlm_free(ctx);
    }
}

TEST(TlmRegister, NamesIdsAndLimits) {
    vx_tlm_t* ctx = tlm_create(16, nullptr, 0);
    // Decimation 0, a null context or a null name give -4. A 32-character name is refused while 31
    // characters is accepted.
    EXPECT_EQ(vx_tlm_register(ctx, "a", 0), -4);
    EXPECT_EQ(vx_tlm_register(nullptr, "a", 1), -4);
    EXPECT_EQ(vx_tlm_register(ctx, nullptr, 1), -4);
    EXPECT_EQ(vx_tlm_register(ctx, std::string(32, 'x').c_str(), 1), -4);
    EXPECT_EQ(vx_tlm_register(ctx, std::string(31, 'x').c_str(), 1), 0);
    EXPECT_EQ(vx_tlm_register(ctx, "b", 3), 1);
    // The phase starts at decim − 1; with decim 3, emits 1, 4 and 7 are kept, as the emit test
    // shows.
    EXPECT_EQ(ctx->probes[1].phase, 2u);
    EXPECT_EQ(vx_tlm_register(ctx, "b", 5), 1);  // same name, same id, new decim
    EXPECT_EQ(ctx->probes[1].decim, 5u);
    EXPECT_EQ(ctx->probe_count, 2u);
    // Ids are handed out in order, so the 64th name gets id 63, and a 65th new name is refused.
    for (int i = 2; i < 64; ++i)
        EXPECT_EQ(vx_tlm_register(ctx, numbered("p", i).c_str(), 1), i);
    EXPECT_EQ(vx_tlm_register(ctx, "one-too-many", 1), -4);
    EXPECT_EQ(vx_tlm_register(ctx, "p63", 2), 63);  // existing names still re-register
    EXPECT_EQ(tlm_probe_find(ctx, "p63"), 63);
    // An unknown name gives -1.
    EXPECT_EQ(tlm_probe_find(ctx, "nope"), -1);
    tlm_free(ctx);
}

TEST(TlmEmit, ThinningRecordLayoutAndDropping) {
    const uint8_t tag[3] = {'t', 'g', '1'};
    vx_tlm_t* ctx = tlm_create(4, tag, 3);
    const int id = vx_tlm_register(ctx, "p", 3);
    for (int i = 1; i <= 7; ++i) vx_tlm_emit(ctx, static_cast<uint32_t>(id), float(i));
    auto recs = drain(ctx);
    ASSERT_EQ(recs.size(), 3u);  // events 1, 4, 7
    const float want[3] = {1, 4, 7};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].value, want[i]);
        EXPECT_EQ(recs[i].probe, id);
        EXPECT_EQ(recs[i].zero, 0);
        // A shorter tag is padded with zero bytes to 8.
        EXPECT_EQ(std::memcmp(recs[i].tag, "tg1\0\0\0\0\0", 8), 0);
    }
    // Only records written count as emitted; thinned emits do not.
    EXPECT_EQ(ctx->probes[id].emitted, 3u);

    // Re-registering with decim 1 keeps every emit. Six emits into an empty ring of 4 store 10
    // through 13 and drop the last two instead of overwriting.
    vx_tlm_register(ctx, "p", 1);
    for (int i = 0; i < 6; ++i) vx_tlm_emit(ctx, static_cast<uint32_t>(id), float(10 + i));
    EXPECT_EQ(tlm_dropped(ctx), 2u);  // capacity 4, nobody reading
    recs = drain(ctx);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].value, 10.0f);
    EXPECT_EQ(recs[3].value, 13.0f);
    vx_tlm_emit(ctx, static_cast<uint32_t>(id), 99.0f);  // room again after reading
    EXPECT_EQ(drain(ctx).at(0).value, 99.0f);
    vx_tlm_emit(ctx, 64, 1.0f);  // out-of-range id: ignored
    EXPECT_EQ(tlm_pending(ctx), 0u);
    tlm_free(ctx);

    // A capacity-0 context still registers probes, but every emit that passes thinning is dropped
    // and none counts as emitted.
    vx_tlm_t* none = tlm_create(0, nullptr, 0);
    vx_tlm_register(none, "p", 1);
    vx_tlm_emit(none, 0, 1.0f);
    vx_tlm_emit(none, 0, 1.0f);
    EXPECT_EQ(tlm_dropped(none), 2u);
    EXPECT_EQ(none->probes[0].emitted, 0u);
    tlm_free(none);
}

TEST(TlmAutogain, AttachEmitDetach) {
    vx_tlm_t* ctx = tlm_create(1024, nullptr, 0);
    autogain_t* a = autogain_create(0.0, 0.01, 0.1);
    autogain_t* b = autogain_create(0.0, 0.01, 0.1);
    // A null prefix gives the probes "autogain.gain_db" and "autogain.level_db".
    ASSERT_EQ(autogain_set_telemetry(a, ctx, nullptr, 1), 0);
    EXPECT_EQ(tlm_probe_find(ctx, "autogain.gain_db"), 0);
    EXPECT_EQ(tlm_probe_find(ctx, "autogain.level_db"), 1);
    // Attaching the same object again registers the same names, so no ids are added; only b's
    // "rx2" pair raises the count to 4.
    ASSERT_EQ(autogain_set_telemetry(a, ctx, nullptr, 1), 0);
    ASSERT_EQ(autogain_set_telemetry(b, ctx, "rx2", 2), 0);
    EXPECT_EQ(ctx->probe_count, 4u);
    EXPECT_EQ(b->probe_gain, 2u);
    EXPECT_EQ(b->probe_level, 3u);

    // the block path emits one pair per chunk: ceil(20 / 8) = 3 chunks
    std::vector<cf32> x(20, cf32(0.5f, 0)), y(20);
    // Twenty samples in chunks of 8 give 3 chunks and 3 gain/level pairs. The last pair, at
    // records 4 and 5, carries a's final gain.
    autogain_steps(a, x.data(), y.data(), x.size());
    auto recs = drain(ctx);
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[4].probe, 0);
    EXPECT_EQ(recs[4].value, static_cast<float>(a->gain_db));
    EXPECT_EQ(recs[5].probe, 1);

    // per-sample path with period 2, object b with probe decim 2: every 4th sample
    b->gain_update_period = 2;
    // Nine samples with update period 2 give 4 updates; decimation 2 keeps the 1st and 3rd, so 4
    // records on ids 2 and 3.
    for (int i = 0; i < 9; ++i) autogain_step(b, cf32(0.5f, 0));
    recs = drain(ctx);
    ASSERT_EQ(recs.size(), 4u);  // updates 1 and 3 of 4
    EXPECT_EQ(recs[2].probe, 2);
    EXPECT_EQ(recs[3].probe, 3);

    // refused attachment (decim 0) leaves the object as it was
    EXPECT_EQ(autogain_set_telemetry(b, ctx, "other", 0), -4);
    // A refused attachment leaves the context and the probe ids as they were.
    EXPECT_EQ(b->tlm, ctx);
    EXPECT_EQ(b->probe_gain, 2u);

    // long prefixes are cut to 31 characters
    ASSERT_EQ(autogain_set_telemetry(b, ctx, std::string(40, 'q').c_str(), 1), 0);
    // Forty 'q's still give a name of only 31 characters.
    EXPECT_EQ(std::strlen(ctx->probes[b->probe_gain].name), 31u);

    // Detaching with a null context succeeds. Afterwards a's steps write nothing and leave probe
    // 0's thinning phase untouched.
    ASSERT_EQ(autogain_set_telemetry(a, nullptr, nullptr, 1), 0);
    const uint32_t phase = ctx->probes[0].phase;
    autogain_steps(a, x.data(), y.data(), x.size());
    EXPECT_EQ(tlm_pending(ctx), 0u);
    EXPECT_EQ(ctx->probes[0].phase, phase);
    autogain_free(a);
    autogain_free(b);
    tlm_free(ctx);
}

TEST(TlmAutogain, SixtyFourProbeLimit) {
    vx_tlm_t* ctx = tlm_create(8, nullptr, 0);
    std::vector<autogain_t*> objs;
    // Each object takes two probes, so 32 objects fill all 64. The 33rd is refused and left with
    // no context attached.
    for (int i = 0; i < 33; ++i) {
        objs.push_back(autogain_create(0.0, 0.01, 0.1));
        const int rc = autogain_set_telemetry(objs.back(), ctx, numbered("o", i).c_str(), 1);
        EXPECT_EQ(rc, i < 32 ? 0 : -4) << i;
    }
    EXPECT_EQ(objs.back()->tlm, nullptr);
    for (autogain_t* a : objs) autogain_free(a);
    tlm_free(ctx);
}
