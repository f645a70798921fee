// Random descriptions: appends, names and stages driven by the input bytes,
// then layout, build, bits, CRC verdict, deframe and check on random received
// bits. Nothing may crash or read or write out of bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kymo/kymo_frame.hpp"

using namespace vx;

namespace {

// Cursor over the fuzz input; once it is empty, byte() keeps returning 0, so callers can draw any
// number of values without reading past the data.
struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint32_t u32() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    uint64_t u64() { return u32() | uint64_t{u32()} << 32; }
};

// Includes the empty name and one longer than fifteen characters; the short letters let lookups by
// name both hit and miss fields added earlier.
const char* kNames[] = {"", "a", "b", "payload", "crc", "a_name_longer_than_fifteen", "x"};
// Empty, odd-length, prefixed, single-digit and non-hex strings next to one well-formed
// eight-digit string.
const char* kHex[] = {"", "1ACFFC1D", "abc", "0x12", "F", "zz"};
// Small values keep generated runs and frames bounded.
uint32_t small(Input& in, uint32_t mod) { return in.byte() % mod; }

}  // namespace

// A coded transfer frame (marker, outer code of random depth, randomiser,
// optional interleaver) checked against random received bits: the decoder
// sees garbage and corrupted codewords alike.
void coded(Input& in) {
    // Depth 0 to 8; zero gives an empty payload and a zero-length check field.
    const uint32_t depth = small(in, 9);
    kymo_frame_config_t none{};
    kymo_frame_t* f = frame_desc_create(&none);
    // 1784 payload bytes and 256 check bytes per unit of depth, so depth 3 gives 5352 data bytes
    // and a 768-byte check field.
    std::vector<uint8_t> payload(static_cast<size_t>(depth) * 1784);
    for (auto& b : payload) b = in.byte();
    frame_add_hex(f, "asm", "1ACFFC1D", 0);
    kymo_seq_t data{};
    data.len = payload.size();
    data.data = payload.data();
    frame_add_field(f, data, 0, 0, 0);
    frame_name_field(f, 1, "data");
    frame_add_derived(f, "check", static_cast<uint64_t>(depth) * 256);
    frame_add_stage_over(f, KYMO_STAGE_RS, "data", "check", depth, 0);
    frame_add_stage_over(f, KYMO_STAGE_RANDOMISE, "data", "check", small(in, 3), 0);
    if (in.byte() & 1) frame_add_stage_over(f, KYMO_STAGE_INTERLEAVE, "data", "check", small(in, 9), 8);
    if (frame_build(f) == 0) {
        // Starts from the frame's own inner bits, so the flips below give lightly corrupted
        // codewords rather than noise.
        std::vector<uint8_t> rx(f->bits, f->bits + f->layout.inner_bits);
        const uint32_t hits = in.byte();
        // Up to 255 single-bit flips at positions chosen by the input; the emptiness test keeps
        // the modulo from dividing by zero.
        for (uint32_t h = 0; h < hits && !rx.empty(); ++h) rx[in.u32() % rx.size()] ^= 1;
        // Half the time the whole buffer is overwritten with input bytes, which need not be 0 or
        // 1.
        if (in.byte() & 1)
            for (auto& b : rx) b = in.byte();
        frame_check(f, rx.data(), rx.size());
        std::vector<uint8_t> out(rx.size());
        frame_deframe(f, rx.data(), rx.size(), out.data(), out.size());
    }
    frame_destroy(f);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    // One input in four takes the coded-frame path.
    if (in.byte() % 4 == 0) {
        coded(in);
        return 0;
    }
    std::vector<uint8_t> lit(in.byte() % 64);
    for (auto& b : lit) b = in.byte();
    kymo_frame_config_t cfg{};
    cfg.sync.kind = small(in, 5);
    // A literal sync (kind 0) takes the literal buffer's length; other kinds, and an empty
    // literal, get a null data pointer.
    cfg.sync.len = cfg.sync.kind == 0 ? lit.size() : small(in, 200);
    cfg.sync.data = cfg.sync.kind == 0 && !lit.empty() ? lit.data() : nullptr;
    cfg.sync.reg_bits = small(in, 70);
    cfg.sync.seed = in.byte();
    cfg.payload.kind = KYMO_SEQ_DOTTED;
    cfg.payload.len = small(in, 100);
    cfg.preamble_reps = small(in, 3);
    cfg.preamble = cfg.sync;
    cfg.crc = small(in, 3);
    kymo_frame_t* f = (in.byte() & 1) ? frame_create(&cfg) : frame_desc_create(&cfg);
    if (f == nullptr) return 0;

    // At most 40 operations, and none once the input is spent, which bounds each run.
    for (int op = 0; op < 40 && in.n > 0; ++op) {
        switch (in.byte() % 9) {
        case 0: {
            kymo_seq_t seq{};
            seq.data = lit.data();
            // Taken modulo lit.size()+1, the length never exceeds the literal buffer.
            seq.len = small(in, 64) % (lit.size() + 1);
            seq.kind = small(in, 5);
            if (seq.kind != KYMO_SEQ_LITERAL) seq.len = small(in, 255);
            const uint64_t reps = small(in, 4);
            seq.poly = in.byte();
            seq.seed = in.byte();
            seq.reg_bits = small(in, 70);
            seq.lfsr = small(in, 3);
            seq.taps_a = in.u32();
            seq.seed_a = in.byte();
            seq.taps_b = in.u32();
            seq.seed_b = in.byte();
            const uint32_t derived_by = small(in, 10);
            frame_add_field(f, seq, reps, derived_by, small(in, 255) * (in.byte() & 1 ? 8 : 1));
            break;
        }
        case 1: frame_add_hex(f, kNames[small(in, 7)], kHex[small(in, 6)], small(in, 3)); break;
        case 2: frame_add_value(f, kNames[small(in, 7)], in.u64(), small(in, 70), small(in, 3)); break;
        case 3: frame_add_derived(f, kNames[small(in, 7)], small(in, 2) ? 16 : in.u32() % 4096); break;
        case 4: frame_name_field(f, small(in, 20), kNames[small(in, 7)]); break;
        case 5:
            // Kind is 0 to 4 five times in six and KYMO_STAGE_USER otherwise.
            frame_add_stage(f, small(in, 6) == 5 ? KYMO_STAGE_USER : small(in, 5), small(in, 18),
                            small(in, 18), small(in, 10), small(in, 4), small(in, 3), small(in, 20));
            break;
        case 6:
            frame_add_stage_over(f, small(in, 5), kNames[small(in, 7)], kNames[small(in, 7)],
                                 small(in, 10), small(in, 20));
            break;
        case 7: frame_build(f); break;
        default: frame_field_index(f, kNames[small(in, 7)]); break;
        }
    }
    // Built again after the op stream so layout, bits and deframe run on whatever state the ops
    // left.
    frame_build(f);
    kymo_frame_layout_t lay;
    frame_layout(f, &lay);

    const uint64_t cap = frame_bits_max_out(f, 2);
    // Emits only when the bound is at most 2^20 to keep allocations small; the spare byte backs
    // the cap+1 size passed half the time.
    if (cap <= (1u << 20)) {
        std::vector<uint8_t> bits(cap + 1);
        frame_bits(f, 2, bits.data(), cap + (in.byte() & 1));
    }
    // Either the layout's inner bit count or a small arbitrary length, so matching and mismatched
    // lengths both reach the checkers.
    std::vector<uint8_t> rx(in.byte() % 2 ? f->layout.inner_bits : small(in, 255));
    // Once the input runs out, the rest follows i·7 truncated to a byte.
    for (size_t i = 0; i < rx.size(); ++i) rx[i] = in.n ? in.byte() : static_cast<uint8_t>(i * 7);
    frame_crc_ok(f, rx.data(), rx.size());
    frame_check(f, rx.data(), rx.size());
    std::vector<uint8_t> out(frame_deframe_max_out(f, rx.size()));
    frame_deframe(f, rx.data(), rx.size(), out.data(), out.size());
    frame_destroy(f);
    return 0;
}
