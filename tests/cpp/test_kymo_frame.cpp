// Frame core: bit conversions, appends and names, layout, assembly, the CRC
// verdict, deframe and check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kymo/ccsds_tm.hpp"
#include "kymo/kymo_cvt.hpp"
#include "kymo/kymo_frame.hpp"

using namespace vx;
using Bits = std::vector<uint8_t>;

namespace {

// 13 sync bits plus 16 payload bits give 29 bits, or 45 with a 16-bit CRC, in the four-field
// tests.
const Bits kBarker13 = {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1};
const Bits kPayload16 = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1};

// The CRC is computed bit by bit, top bit first, from an all-ones register. The feedback is the
// input's low bit XOR the register's top bit, and when it is set 0x1021 is XORed in after the
// shift.
uint16_t crc_model(const uint8_t* b, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        const unsigned f = (b[i] & 1) ^ (r >> 15);
        r = static_cast<uint16_t>(r << 1);
        if (f) r ^= 0x1021;
    }
    return r;
}

// An empty vector gives a null data pointer with length 0.
kymo_seq_t literal(const Bits& b) {
    kymo_seq_t s{};
    s.kind = KYMO_SEQ_LITERAL;
    s.len = b.size();
    s.data = b.empty() ? nullptr : b.data();
    return s;
}

kymo_frame_config_t config(const Bits& sync, const Bits& payload, uint32_t crc,
                           const Bits& preamble = {}, uint64_t reps = 0) {
    kymo_frame_config_t c{};
    c.preamble = literal(preamble);
    c.preamble_reps = reps;
    c.sync = literal(sync);
    c.payload = literal(payload);
    c.crc = crc;
    return c;
}

// frame_destroy runs on every exit, including a failed ASSERT that returns early from a test.
struct FrameDeleter {
    void operator()(kymo_frame_t* f) const { frame_destroy(f); }
};
using FramePtr = std::unique_ptr<kymo_frame_t, FrameDeleter>;

// The descriptor starts with no fields or stages, so tests append their own.
FramePtr empty_desc() {
    const kymo_frame_config_t c = config({}, {}, 0);
    return FramePtr(frame_desc_create(&c));
}

kymo_seq_t seq_of(uint32_t kind, uint64_t len, const uint8_t* data = nullptr) {
    kymo_seq_t s{};
    s.kind = kind;
    s.len = len;
    s.data = data;
    return s;
}

// The return value is frame_add_field's result: the new field's index, or -1.
int64_t add_literal(kymo_frame_t* f, const Bits& b, uint64_t reps = 0) {
    return frame_add_field(f, seq_of(KYMO_SEQ_LITERAL, b.size(), b.data()), reps, 0, 0);
}

Bits built(const kymo_frame_t* f) { return Bits(f->bits, f->bits + f->nbits); }

}  // namespace

// Uppercase hex, lowercase hex and value_to_bits must all give the same 12 bits for 0xABC in each
// order. The expected LSB-first pattern is spelled out rather than derived.
TEST(Cvt, HexAndValueAgree) {
    uint8_t out[64];
    ASSERT_EQ(hex_to_bin("1ACFFC1D", out, 32, CVT_MSB_FIRST), 32u);
    EXPECT_EQ(Bits(out, out + 8), (Bits{0, 0, 0, 1, 1, 0, 1, 0}));
    EXPECT_EQ(Bits(out + 24, out + 32), (Bits{0, 0, 0, 1, 1, 1, 0, 1}));
    const Bits msb = {1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0};
    const Bits lsb = {1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1};
    for (uint32_t order : {CVT_MSB_FIRST, CVT_LSB_FIRST}) {
        const Bits& want = order == CVT_MSB_FIRST ? msb : lsb;
        ASSERT_EQ(hex_to_bin("ABC", out, 12, order), 12u);
        EXPECT_EQ(Bits(out, out + 12), want);
        ASSERT_EQ(hex_to_bin("abc", out, 12, order), 12u);
        EXPECT_EQ(Bits(out, out + 12), want);
        ASSERT_EQ(value_to_bits(0xABC, 12, out, 12, order), 12u);
        EXPECT_EQ(Bits(out, out + 12), want);
    }
    // With order 0, "f" gives four ones, and value 1 over 64 bits lands in the last place.
    ASSERT_EQ(hex_to_bin("f", out, 4, 0), 4u);
    EXPECT_EQ(Bits(out, out + 4), (Bits{1, 1, 1, 1}));
    ASSERT_EQ(value_to_bits(1, 64, out, 64, 0), 64u);
    EXPECT_EQ(out[63], 1);
    EXPECT_EQ(Bits(out, out + 63), Bits(63, 0));
    // 0x1FF at width 8 keeps its low 8 bits, all ones, rather than being refused.
    ASSERT_EQ(value_to_bits(0x1FF, 8, out, 8, 0), 8u);
    EXPECT_EQ(Bits(out, out + 8), Bits(8, 1));
}

TEST(Cvt, Refusals) {
    uint8_t out[64];
    std::memset(out, 7, sizeof out);
    // Each of these strings is refused: an empty string, an embedded space, a 0x prefix, and
    // letters beyond f.
    for (const char* bad : {"", "1 2", "0x12", "g", "12G4"})
        EXPECT_EQ(hex_to_bin(bad, out, 64, 0), 0u) << bad;
    EXPECT_EQ(hex_to_bin(nullptr, out, 64, 0), 0u);
    // The converters also refuse a capacity of 11 for 12 bits, order 2, widths 0 and 65, and 8
    // bits into 7.
    EXPECT_EQ(hex_to_bin("ABC", out, 11, 0), 0u);
    EXPECT_EQ(hex_to_bin("ABC", out, 12, 2), 0u);
    EXPECT_EQ(value_to_bits(1, 0, out, 64, 0), 0u);
    EXPECT_EQ(value_to_bits(1, 65, out, 64, 0), 0u);
    EXPECT_EQ(value_to_bits(1, 8, out, 7, 0), 0u);
    EXPECT_EQ(value_to_bits(1, 8, out, 8, 2), 0u);
    EXPECT_EQ(out[0], 7);  // nothing written by a refusal
}

TEST(FrameLayout, FourFieldTranslation) {
    // A preamble with 0 reps adds nothing. Three reps of 3 bits give p=9, which puts sync at 9,
    // payload at 22, the CRC at 38 and the total at 54.
    struct Case { uint32_t crc; Bits preamble; uint64_t reps; uint64_t pre_bits, total; } cases[] = {
        {1, {}, 0, 0, 45}, {0, {}, 0, 0, 29}, {1, {1, 0, 1}, 0, 0, 45}, {1, {1, 0, 1}, 3, 9, 54},
    };
    for (const auto& c : cases) {
        const kymo_frame_config_t cfg = config(kBarker13, kPayload16, c.crc, c.preamble, c.reps);
        FramePtr f(frame_create(&cfg));
        ASSERT_TRUE(f);
        kymo_frame_layout_t L;
        ASSERT_EQ(frame_layout(f.get(), &L), 0);
        const uint64_t p = c.pre_bits, crc_bits = c.crc ? 16 : 0;
        EXPECT_EQ(L.field_off[1], p);
        EXPECT_EQ(L.field_off[2], p + 13);
        EXPECT_EQ(L.field_off[3], p + 29);
        EXPECT_EQ(L.field_bits[0], p);
        EXPECT_EQ(L.field_bits[3], crc_bits);
        EXPECT_EQ(L.inner_bits, c.total);
        EXPECT_EQ(L.total_bits, c.total);
        // The CRC stage starts at the payload and spans payload plus CRC, 16+16=32 bits.
        EXPECT_EQ(L.stage_first[0], c.crc ? p + 13 : 0);
        EXPECT_EQ(L.stage_bits[0], c.crc ? 32u : 0u);
        const kymo_named_layout_t n = frame_named_layout(f.get());
        EXPECT_EQ(n.payload_off, p + 13);
        EXPECT_EQ(n.crc_off, p + 29);
        EXPECT_EQ(n.crc_bits, crc_bits);
        EXPECT_EQ(n.total_bits, c.total);
        const Bits b = built(f.get());
        ASSERT_EQ(b.size(), c.total);
        for (uint64_t r = 0; r < c.reps; ++r)
            EXPECT_EQ(Bits(b.begin() + 3 * r, b.begin() + 3 * r + 3), c.preamble);
        EXPECT_EQ(Bits(b.begin() + p, b.begin() + p + 13), kBarker13);
        EXPECT_EQ(Bits(b.begin() + p + 13, b.begin() + p + 29), kPayload16);
        if (c.crc) {
            uint16_t v = 0;
            // The 16 CRC bits are read top bit first and must equal the model run over the payload
            // alone.
            for (int i = 0; i < 16; ++i) v = static_cast<uint16_t>(v << 1 | b[p + 29 + i]);
            EXPECT_EQ(v, crc_model(kPayload16.data(), 16));
        }
    }
    // An empty payload: the CRC protects nothing and occupies nothing.
    const kymo_frame_config_t cfg = config(kBarker13, {}, 1);
    FramePtr f(frame_create(&cfg));
    ASSERT_TRUE(f);
    // Only the 13 sync bits remain.
    EXPECT_EQ(f->nbits, 13u);
    EXPECT_EQ(frame_named_layout(f.get()).crc_bits, 0u);
}

TEST(FrameLayout, CreateRefusesEmptyOrUnbuildable) {
    // frame_create refuses a config with no bits at all, but frame_desc_create keeps it as a
    // descriptor with no fields or stages, whose build fails.
    const kymo_frame_config_t empty = config({}, {}, 1);
    EXPECT_EQ(frame_create(&empty), nullptr);
    FramePtr d(frame_desc_create(&empty));
    ASSERT_TRUE(d);
    EXPECT_EQ(frame_n_fields(d.get()), 0u);
    EXPECT_EQ(frame_n_stages(d.get()), 0u);
    EXPECT_EQ(frame_build(d.get()), -1);
    kymo_frame_config_t gen = config(kBarker13, {}, 1);
    // A PN payload without a register width is refused. A dotted payload of 100 bits builds as
    // alternating bits starting with 1, between the sync and the 16 CRC bits.
    gen.payload.kind = KYMO_SEQ_PN;
    gen.payload.len = 100;  // no register width
    EXPECT_EQ(frame_create(&gen), nullptr);
    gen.payload.kind = KYMO_SEQ_DOTTED;  // needs none
    FramePtr dotted(frame_create(&gen));
    ASSERT_TRUE(dotted);
    EXPECT_EQ(dotted->nbits, 13u + 100 + 16);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dotted->bits[13 + i], i % 2 == 0 ? 1 : 0);
}

TEST(FrameDesc, DeferredTranslationBuildsOnce) {
    const kymo_frame_config_t cfg = config(kBarker13, kPayload16, 1);
    FramePtr d(frame_desc_create(&cfg));
    // The config becomes four fields and one stage at once. Layout queries and the output size
    // stay 0 until the build.
    EXPECT_EQ(frame_n_fields(d.get()), 4u);
    EXPECT_EQ(frame_n_stages(d.get()), 1u);
    EXPECT_EQ(frame_field_bits(d.get(), 1), 0u);  // not laid out before the build
    EXPECT_EQ(frame_bits_max_out(d.get(), 5), 0u);
    ASSERT_EQ(frame_build(d.get()), 0);
    // After the build the stage covers bits 13 to 44, that is 32 bits.
    EXPECT_EQ(frame_stage_first(d.get(), 0), 13u);
    EXPECT_EQ(frame_stage_bits(d.get(), 0), 32u);
    EXPECT_EQ(frame_field_bits(d.get(), 2), 16u);
    EXPECT_EQ(frame_field_bits(d.get(), 99), 0u);
    // The named layout reports 0 here, for a frame built from a descriptor.
    EXPECT_EQ(frame_named_layout(d.get()).total_bits, 0u);
    // A built descriptor is closed: a second build and every further append, name or stage call
    // returns -1.
    EXPECT_EQ(frame_build(d.get()), -1);
    EXPECT_EQ(add_literal(d.get(), {1}), -1);
    EXPECT_EQ(frame_add_value(d.get(), "x", 1, 4, 0), -1);
    EXPECT_EQ(frame_add_stage(d.get(), 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(frame_name_field(d.get(), 0, "x"), -1);
    Bits out(100);
    // Five frames of 45 bits are asked for, but only two fit in 100, so 90 bits come back, with
    // the second copy equal to the first.
    EXPECT_EQ(frame_bits(d.get(), 5, out.data(), 100), 90u);  // two frames fit
    EXPECT_EQ(Bits(out.begin() + 45, out.begin() + 90), Bits(out.begin(), out.begin() + 45));
    EXPECT_EQ(frame_crc_ok(d.get(), out.data(), 45), 1);
}

TEST(FrameDesc, AppendsNamesAndStages) {
    FramePtr d = empty_desc();
    kymo_frame_t* f = d.get();
    // 0x1A at width 8 gives 00011010. Widths 0 and 65 are refused.
    EXPECT_EQ(frame_add_value(f, "id", 0x1A, 8, 0), 0);
    const kymo_field_t& v = f->fields[0];
    EXPECT_EQ(Bits(v.seq.data, v.seq.data + 8), (Bits{0, 0, 0, 1, 1, 0, 1, 0}));
    EXPECT_EQ(frame_add_value(f, "", 1, 0, 0), -1);
    EXPECT_EQ(frame_add_value(f, "", 1, 65, 0), -1);
    EXPECT_EQ(frame_add_hex(f, "asm", "1ACFFC1D", 0), 1);
    EXPECT_EQ(f->fields[1].seq.len, 32u);
    // A bad hex string, an empty one and a taken name are each refused without adding a field.
    EXPECT_EQ(frame_add_hex(f, "", "ABG", 0), -1);
    EXPECT_EQ(frame_add_hex(f, "", "", 0), -1);
    EXPECT_EQ(frame_add_hex(f, "asm", "12", 0), -1);  // the name is taken
    EXPECT_EQ(frame_n_fields(f), 2u);
    // An empty name does not collide with another empty name, and an empty name is never found by
    // lookup.
    EXPECT_EQ(frame_add_hex(f, "", "ABC", 0), 2);
    EXPECT_EQ(f->fields[2].seq.len, 12u);
    // Names: lookups, renames, cut to 15 characters, duplicates after the cut.
    EXPECT_EQ(frame_field_index(f, ""), -1);
    EXPECT_EQ(frame_field_index(f, "asm"), 1);
    // Renaming to another field's name is refused, but renaming a field to its own name succeeds.
    EXPECT_EQ(frame_name_field(f, 2, "asm"), -1);
    EXPECT_EQ(frame_name_field(f, 1, "asm"), 0);
    EXPECT_EQ(frame_name_field(f, 2, "a_very_long_name_indeed"), 0);
    EXPECT_STREQ(f->fields[2].name, "a_very_long_nam");
    EXPECT_EQ(frame_field_index(f, "a_very_long_nam"), 2);
    EXPECT_EQ(frame_field_index(f, "a_very_long_name_indeed"), -1);
    EXPECT_EQ(frame_add_derived(f, "a_very_long_name_too", 16), -1);  // same after the cut
    EXPECT_EQ(frame_name_field(f, 9, "x"), -1);
    EXPECT_EQ(frame_name_field(f, 2, ""), 0);
    EXPECT_EQ(frame_field_index(f, "a_very_long_nam"), -1);
    // A pending derived field is wired by the stage that ends on it.
    EXPECT_EQ(frame_add_derived(f, "crc", 0), -1);
    // A width of 0 is refused. Field 3 is 16 bits waiting for a producer, so the layout fails
    // until a stage ends on it.
    EXPECT_EQ(frame_add_derived(f, "crc", 16), 3);
    kymo_frame_layout_t L;
    EXPECT_EQ(frame_layout(f, &L), -1);  // never wired
    // A range from crc back to asm is refused, as is an unknown name.
    EXPECT_EQ(frame_add_stage_over(f, KYMO_STAGE_CRC16, "crc", "asm", 0, 0), -1);
    EXPECT_EQ(frame_add_stage_over(f, KYMO_STAGE_CRC16, "nope", "crc", 0, 0), -1);
    EXPECT_EQ(frame_add_stage_over(f, KYMO_STAGE_CRC16, "asm", "crc", 0, 0), 0);
    // The stage returned as 0 is recorded on the field as 1, so derived_by holds the stage index
    // plus one.
    EXPECT_EQ(f->fields[3].derived_by, 1u);
    EXPECT_EQ(frame_add_stage_over(f, KYMO_STAGE_INTERLEAVE, "id", "id", 2, 0), 1);
    EXPECT_EQ(f->stages[1].n_fields, 1u);
    ASSERT_EQ(frame_layout(f, &L), 0);
    // 8 + 32 + 12 + 16 = 68 bits.
    EXPECT_EQ(L.inner_bits, 8u + 32 + 12 + 16);
    ASSERT_EQ(frame_build(f), 0);
    EXPECT_EQ(frame_crc_ok(f, f->bits, f->nbits), 1);
    // 00011010 is written as two rows, 0001 and 1010, and read by columns: 0,1 0,0 0,1 1,0.
    EXPECT_EQ(Bits(f->bits, f->bits + 8), (Bits{0, 1, 0, 0, 0, 1, 1, 0}));  // 2 rows interleaved
}

TEST(FrameDesc, Limits) {
    FramePtr d = empty_desc();
    // A frame holds at most 16 fields, and a derived field is refused at that limit too. It holds
    // at most 8 stages.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(add_literal(d.get(), {1}), i);
    EXPECT_EQ(add_literal(d.get(), {1}), -1);
    EXPECT_EQ(frame_add_derived(d.get(), "", 4), -1);
    for (int s = 0; s < 8; ++s) ASSERT_EQ(frame_add_stage(d.get(), 0, 0, 0, 0, 0, 0, 0), s);
    EXPECT_EQ(frame_add_stage(d.get(), 0, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(frame_add_stage_over(d.get(), 0, nullptr, nullptr, 0, 0), -1);
}

TEST(FrameDesc, LayoutFailuresAndDerivedEdges) {
    const Bits hundred(100, 1);
    struct Case {
        const char* what;
        uint32_t first, n, emit_num, emit_den;
        bool second_expander;
        int rc;
        uint64_t total;
    } cases[] = {
        {"expands 2/1", 0, 1, 2, 1, false, 0, 200},
        {"span beyond the fields", 0, 2, 0, 0, false, -1, 0},
        {"two expanders", 0, 1, 2, 1, true, -1, 0},
        {"3/2 rounds down", 0, 1, 3, 2, false, 0, 150},
    };
    for (const auto& c : cases) {
        FramePtr d = empty_desc();
        add_literal(d.get(), hundred);
        frame_add_stage(d.get(), KYMO_STAGE_CONV, c.first, c.n, 0, c.emit_num, c.emit_den, 0);
        if (c.second_expander) frame_add_stage(d.get(), KYMO_STAGE_CONV, 0, 1, 0, 2, 1, 0);
        kymo_frame_layout_t L;
        EXPECT_EQ(frame_layout(d.get(), &L), c.rc) << c.what;
        if (c.rc == 0) {
            EXPECT_EQ(L.total_bits, c.total) << c.what;
        }
    }
    {  // an expander that covers part of the frame
        // The expander covers 100 of the 101 bits, and the layout refuses it.
        FramePtr d = empty_desc();
        add_literal(d.get(), hundred);
        add_literal(d.get(), {1});
        frame_add_stage(d.get(), KYMO_STAGE_CONV, 0, 1, 0, 2, 1, 0);
        kymo_frame_layout_t L;
        EXPECT_EQ(frame_layout(d.get(), &L), -1);
    }
    {  // producer not running: 0 bits; producer over empty fields: 0 bits
        FramePtr d = empty_desc();
        // Field 1 is produced by stage 0, whose cover is field 0 (empty) followed by field 1.
        // Field 3 belongs to stage 1, which covers no fields. Both are laid out at 0 bits, leaving
        // only the 2 literal bits.
        add_literal(d.get(), {});
        frame_add_field(d.get(), kymo_seq_t{}, 0, 1, 16);
        add_literal(d.get(), {1, 0});
        frame_add_field(d.get(), kymo_seq_t{}, 0, 2, 16);
        frame_add_stage(d.get(), KYMO_STAGE_CRC16, 0, 2, 0, 0, 0, 0);
        frame_add_stage(d.get(), KYMO_STAGE_CRC16, 2, 0, 0, 0, 0, 0);
        kymo_frame_layout_t L;
        ASSERT_EQ(frame_layout(d.get(), &L), 0);
        EXPECT_EQ(L.field_bits[1], 0u);
        EXPECT_EQ(L.field_bits[3], 0u);
        EXPECT_EQ(L.inner_bits, 2u);
        // a derived field that does not end its producer's cover, or names no stage
        d->fields[1].derived_by = 2;
        d->stages[1].n_fields = 2;
        EXPECT_EQ(frame_layout(d.get(), &L), -1);
        d->fields[1].derived_by = 9;
        EXPECT_EQ(frame_layout(d.get(), &L), -1);
    }
}

TEST(FrameAssemble, FieldsRepsStagesAndKernels) {
    FramePtr d = empty_desc();
    // Reps 4 gives four copies of 100 (12 bits), followed by the dotted 10101.
    add_literal(d.get(), {1, 0, 0}, 4);
    frame_add_field(d.get(), seq_of(KYMO_SEQ_DOTTED, 5), 0, 0, 0);
    ASSERT_EQ(frame_build(d.get()), 0);
    EXPECT_EQ(built(d.get()), (Bits{1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 0, 1}));

    // A USER stage over a field fails with the default table but passes over no fields. CONV
    // builds only at 2/1 here. RS over a bare 100-bit literal fails, and the randomiser keeps the
    // length.
    struct Case { uint32_t kind, n_fields, emit_num, emit_den; int rc; uint64_t nbits; } cases[] = {
        {KYMO_STAGE_USER, 1, 0, 0, -1, 0}, {KYMO_STAGE_USER, 0, 0, 0, 0, 100},
        {KYMO_STAGE_CONV, 1, 2, 1, 0, 200}, {KYMO_STAGE_CONV, 1, 0, 0, -1, 0},
        {KYMO_STAGE_CONV, 1, 3, 1, -1, 0},  {KYMO_STAGE_CONV, 1, 1, 2, -1, 0},
        {KYMO_STAGE_RS, 1, 0, 0, -1, 0},    {KYMO_STAGE_RANDOMISE, 1, 0, 0, 0, 100},
    };
    const Bits in = [] {
        Bits b(100);
        std::mt19937 rng(3);
        for (auto& x : b) x = rng() & 1;
        return b;
    }();
    for (const auto& c : cases) {
        FramePtr f = empty_desc();
        add_literal(f.get(), in);
        frame_add_stage(f.get(), c.kind, 0, c.n_fields, 0, c.emit_num, c.emit_den, 0);
        EXPECT_EQ(frame_build(f.get()), c.rc) << c.kind << " " << c.emit_num;
        EXPECT_EQ(f->nbits, c.nbits);
        // A failed build leaves no bits and keeps the descriptor open, so the next append gets
        // index 1.
        if (c.rc != 0) {
            EXPECT_EQ(f->bits, nullptr);
            EXPECT_EQ(add_literal(f.get(), {1}), 1);  // still open
        }
    }
    // A caller's own kernel through a caller's table, with both apply and emit refused.
    struct Own {
        static int flip(const kymo_stage_t*, uint8_t* b, uint64_t n, void*) {
            for (uint64_t i = 0; i < n; ++i) b[i] ^= 1;
            return 0;
        }
    };
    FramePtr f = empty_desc();
    add_literal(f.get(), {1, 1, 0});
    frame_add_stage(f.get(), KYMO_STAGE_USER, 0, 1, 0, 0, 0, 0);
    // The caller's table maps USER to flip, so 110 comes out as 001.
    kymo_stage_ops_t ops = {KYMO_STAGE_USER, Own::flip, nullptr, nullptr};
    const kymo_ops_table_t table = {&ops, 1, nullptr};
    uint8_t out[3];
    EXPECT_EQ(frame_assemble(f.get(), &table, out, 3), 3u);
    EXPECT_EQ(Bits(out, out + 3), (Bits{0, 0, 1}));
    // The call yields 0 bits when the output capacity is 2, when the emit hook is set, or when no
    // table is given.
    EXPECT_EQ(frame_assemble(f.get(), &table, out, 2), 0u);
    ops.emit = conv_stage_emit;
    EXPECT_EQ(frame_assemble(f.get(), &table, out, 3), 0u);
    EXPECT_EQ(frame_assemble(f.get(), nullptr, out, 3), 0u);
}

TEST(FrameCrcOk, VerdictsAndNoReadBeyondTheReceivedBits) {
    const kymo_frame_config_t cfg = config(kBarker13, kPayload16, 1);
    FramePtr f(frame_create(&cfg));
    Bits rx = built(f.get());
    EXPECT_EQ(frame_crc_ok(f.get(), rx.data(), rx.size()), 1);
    // Bit 20 lies in the payload (bits 13 to 28), so the CRC fails. Input one bit short of 45,
    // null input, a frame with no CRC stage and an unbuilt descriptor all give -1.
    rx[20] ^= 1;
    EXPECT_EQ(frame_crc_ok(f.get(), rx.data(), rx.size()), 0);
    EXPECT_EQ(frame_crc_ok(f.get(), rx.data(), 44), -1);
    EXPECT_EQ(frame_crc_ok(f.get(), nullptr, 45), -1);
    const kymo_frame_config_t none = config(kBarker13, kPayload16, 0);
    FramePtr g(frame_create(&none));
    EXPECT_EQ(frame_crc_ok(g.get(), g->bits, g->nbits), -1);
    FramePtr d(frame_desc_create(&cfg));  // unbuilt: no verdict, nothing read
    EXPECT_EQ(frame_crc_ok(d.get(), rx.data(), 3), -1);
}

TEST(FrameRx, DeframeAndCheckOfTheFourFieldFrame) {
    const kymo_frame_config_t cfg = config(kBarker13, kPayload16, 1);
    FramePtr f(frame_create(&cfg));
    Bits rx = built(f.get());
    // The output keeps all 45 bits, CRC included. The counters from this pass sum to 3, and those
    // from the check sum to 4.
    rx.push_back(1);  // longer input: only the frame is read
    Bits out(45);
    ASSERT_EQ(frame_deframe(f.get(), rx.data(), rx.size(), out.data(), 45), 45u);
    EXPECT_EQ(out, built(f.get()));
    EXPECT_EQ(f->rx_checked + f->rx_units + f->rx_ok, 3u);
    frame_check_t c = frame_check(f.get(), rx.data(), rx.size());
    EXPECT_EQ(c.passed, 1);
    EXPECT_EQ(c.stages + c.checked + c.units + c.ok, 4u);
    EXPECT_EQ(c.corrected + c.symbols, 0u);
    // After a flipped payload bit, the one unit still counts but no longer passes.
    rx[14] ^= 1;
    frame_deframe(f.get(), rx.data(), rx.size(), out.data(), 45);
    EXPECT_EQ(f->rx_ok, 0u);
    EXPECT_EQ(f->rx_units, 1u);
    c = frame_check(f.get(), rx.data(), rx.size());
    EXPECT_EQ(c.passed, 0);
    EXPECT_EQ(c.units, 1u);
    EXPECT_EQ(c.ok, 0u);
    // With input one bit short, deframe writes nothing and clears the counters. An output capacity
    // of 44 is also refused.
    EXPECT_EQ(frame_deframe(f.get(), rx.data(), 44, out.data(), 45), 0u);
    EXPECT_EQ(f->rx_units, 0u);
    EXPECT_EQ(frame_check(f.get(), rx.data(), 44).units, 0u);
    EXPECT_EQ(frame_deframe(f.get(), rx.data(), 45, out.data(), 44), 0u);

    const kymo_frame_config_t none = config(kBarker13, kPayload16, 0);
    FramePtr g(frame_create(&none));
    // Without a CRC stage the 29 bits pass through unchecked, and the check reports nothing with
    // passed equal to 0.
    ASSERT_EQ(frame_deframe(g.get(), g->bits, 29, out.data(), 45), 29u);
    EXPECT_EQ(g->rx_checked + g->rx_units, 0u);
    c = frame_check(g.get(), g->bits, 29);
    EXPECT_EQ(c.passed + c.stages + c.checked + c.units, 0u);
}

namespace {

// Transfer frame: 32-bit marker, I x 1784 payload bits, I x 256 check bits
// (RS over payload and check), then a randomiser over the same cover.
FramePtr transfer_frame(uint32_t I, uint32_t rand_depth, Bits* payload, bool conv = false) {
    FramePtr d = empty_desc();
    frame_add_hex(d.get(), "asm", "1ACFFC1D", 0);
    std::mt19937 rng(I);
    payload->resize(static_cast<size_t>(I) * 1784);
    for (auto& x : *payload) x = rng() & 1;
    frame_add_field(d.get(), seq_of(KYMO_SEQ_LITERAL, payload->size(), payload->data()), 0, 0, 0);
    frame_add_field(d.get(), kymo_seq_t{}, 0, 1, I * 256);
    frame_add_stage(d.get(), KYMO_STAGE_RS, 1, 2, I, 0, 0, 0);
    frame_add_stage(d.get(), KYMO_STAGE_RANDOMISE, 1, 2, rand_depth, 0, 0, 0);
    if (conv) frame_add_stage(d.get(), KYMO_STAGE_CONV, 0, 3, 0, 2, 1, 0);
    EXPECT_EQ(frame_build(d.get()), 0);
    return d;
}

}  // namespace

TEST(FrameRx, ReedSolomonAndRandomiserUndoneLastFirst) {
    Bits payload;
    FramePtr f = transfer_frame(1, 2, &payload);
    // With I=1 the frame is 32 + 1784 + 256 = 2072 bits, and the stages cover 2040 bits from bit
    // 32.
    EXPECT_EQ(f->nbits, 2072u);
    EXPECT_EQ(frame_stage_first(f.get(), 0), 32u);
    EXPECT_EQ(frame_stage_bits(f.get(), 0), 2040u);
    Bits rx = built(f.get());
    // The payload on the wire is randomised.
    EXPECT_NE(Bits(rx.begin() + 32, rx.begin() + 32 + 1784), payload);
    frame_check_t c = frame_check(f.get(), rx.data(), rx.size());
    EXPECT_EQ(c.passed, 1);
    EXPECT_EQ(c.checked, 2u);
    EXPECT_EQ(c.units, 2u);
    EXPECT_EQ(c.ok, 2u);
    // Each error flips one bit in bytes 3, 43, 83, 123 and 163 after the marker, so 5 distinct
    // symbols are hit. Deframe still recovers the payload, and the check reports one corrected
    // unit.
    for (int s = 0; s < 5; ++s) rx[32 + 8 * (40 * s + 3)] ^= 1;  // 5 symbol errors
    Bits out(2072);
    ASSERT_EQ(frame_deframe(f.get(), rx.data(), rx.size(), out.data(), out.size()), 2072u);
    EXPECT_EQ(Bits(out.begin() + 32, out.begin() + 32 + 1784), payload);
    EXPECT_EQ(f->rx_ok, 2u);
    EXPECT_EQ(f->rx_symbols, 5u);
    c = frame_check(f.get(), rx.data(), rx.size());
    EXPECT_EQ(c.ok, 2u);
    EXPECT_EQ(c.corrected, 1u);
    EXPECT_EQ(c.symbols, 5u);

    FramePtr g = transfer_frame(4, 0, &payload);
    rx = built(g.get());
    EXPECT_EQ(frame_check(g.get(), rx.data(), rx.size()).units, 5u);
    // Bytes 1, 41, 81 and so on are all 1 mod 4, which this test treats as codeword 1. 17 errors
    // there fail that one unit of 5, while the other 4 still pass.
    for (int s = 0; s < 17; ++s) rx[32 + 8 * (4 * (10 * s) + 1)] ^= 1;  // codeword 1
    c = frame_check(g.get(), rx.data(), rx.size());
    EXPECT_EQ(c.passed, 0);
    EXPECT_EQ(c.units, 5u);
    EXPECT_EQ(c.ok, 4u);

    FramePtr h = transfer_frame(1, 0, &payload, true);
    // The expander doubles the wire bits, yet the receive side outputs at most 2072. A check of
    // the frame built without it counts 3 stages and passes.
    EXPECT_EQ(h->nbits, 2 * 2072u);
    EXPECT_EQ(frame_deframe_max_out(h.get(), 0), 2072u);
    Bits inner = built(transfer_frame(1, 0, &payload).get());
    c = frame_check(h.get(), inner.data(), inner.size());
    EXPECT_EQ(c.stages, 3u);
    EXPECT_EQ(c.checked, 2u);
    EXPECT_EQ(c.passed, 1);
}

// check() may skip the writes of a randomiser whose output no later undo
// reads; its verdict must still equal deframe's read-backs, whatever the
// stage order and whether the RS decoder had repairs to make.
TEST(FrameRx, CheckAgreesWithDeframeForEveryRandomiserPlacement) {
    struct Case {
        bool rs, rand_first;
        int errors;
    };
    const Case cases[] = {{false, false, 0}, {true, false, 0}, {true, false, 5},
                          {true, true, 0},   {true, true, 5},  {true, true, 17}};
    for (const Case& k : cases) {
        FramePtr d = empty_desc();
        frame_add_hex(d.get(), "asm", "1ACFFC1D", 0);
        std::mt19937 rng(7);
        Bits payload(1784);
        for (auto& x : payload) x = rng() & 1;
        frame_add_field(d.get(), seq_of(KYMO_SEQ_LITERAL, payload.size(), payload.data()), 0, 0, 0);
        frame_add_field(d.get(), kymo_seq_t{}, 0, 1, 256);
        if (k.rand_first) frame_add_stage(d.get(), KYMO_STAGE_RANDOMISE, 1, 2, 0, 0, 0, 0);
        if (k.rs) frame_add_stage(d.get(), KYMO_STAGE_RS, 1, 2, 1, 0, 0, 0);
        if (!k.rand_first) frame_add_stage(d.get(), KYMO_STAGE_RANDOMISE, 1, 2, 0, 0, 0, 0);
        ASSERT_EQ(frame_build(d.get()), 0);
        Bits rx = built(d.get());
        // Each error flips bit 1 of every tenth byte after the marker, so s errors hit s distinct
        // bytes. The tests treat 16 as the most errors one codeword repairs.
        for (int s = 0; s < k.errors; ++s) rx[32 + 8 * (10 * s) + 1] ^= 1;
        const frame_check_t c = frame_check(d.get(), rx.data(), rx.size());
        Bits out(rx.size());
        ASSERT_EQ(frame_deframe(d.get(), rx.data(), rx.size(), out.data(), out.size()), rx.size());
        EXPECT_EQ(c.checked, d->rx_checked) << k.rs << k.rand_first << k.errors;
        EXPECT_EQ(c.units, d->rx_units) << k.rs << k.rand_first << k.errors;
        EXPECT_EQ(c.ok, d->rx_ok) << k.rs << k.rand_first << k.errors;
        EXPECT_EQ(c.symbols, d->rx_symbols) << k.rs << k.rand_first << k.errors;
        EXPECT_EQ(c.passed, k.errors <= 16 ? 1 : 0) << k.rs << k.rand_first << k.errors;
        EXPECT_EQ(c.units, k.rs ? 2u : 1u);
        if (k.errors <= 16) {
            EXPECT_EQ(Bits(out.begin() + 32, out.begin() + 32 + 1784), payload);
        }
        // In place: the same bits.
        ASSERT_EQ(frame_deframe(d.get(), rx.data(), rx.size(), rx.data(), rx.size()), rx.size());
        EXPECT_EQ(rx, out);
        if (k.errors <= 16) {
            EXPECT_EQ(c.symbols, static_cast<uint32_t>(k.errors));
        }
    }
}
