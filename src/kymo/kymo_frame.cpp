// Frame description: records, appends, names, the four-field translation and
// the layout.
#include <cstdlib>
#include <cstring>

#include "core/make_core.hpp"
#include "kymo/kymo_cvt.hpp"
#include "kymo/kymo_frame.hpp"
#include "kymo/kymo_frame_internal.hpp"

namespace vx {
namespace {

// Stores `name` cut to 15 characters (missing or empty: anonymous).
void store_name(char* dst, const char* name) {
    // Zeroing all 16 bytes first keeps the stored name terminated, because strncpy with a limit of
    // 15 writes no NUL for a name of 15 or more characters: a 20-character name keeps its first 15
    // and byte 15 stays 0.
    std::memset(dst, 0, KYMO_FRAME_NAME_MAX);
    if (name != nullptr) std::strncpy(dst, name, KYMO_FRAME_NAME_MAX - 1);
}

// The name as it would be stored, for duplicate checks.
void cut_name(char (&dst)[KYMO_FRAME_NAME_MAX], const char* name) { store_name(dst, name); }

// Index of a field other than `except` whose stored name equals `name` after
// cutting, or -1. The empty name never collides.
int64_t name_taken(const kymo_frame_t* f, const char* name, int64_t except) {
    char cut[KYMO_FRAME_NAME_MAX];
    // Cutting the probe the same way as storage makes two names that differ only after the 15th
    // character count as duplicates.
    cut_name(cut, name);
    // A missing or empty name is anonymous, so any number of anonymous fields may coexist.
    if (cut[0] == '\0') return -1;
    for (uint32_t i = 0; i < f->n_fields; ++i)
        if (static_cast<int64_t>(i) != except &&
            std::strncmp(f->fields[i].name, cut, KYMO_FRAME_NAME_MAX) == 0)
            return i;
    return -1;
}

// Appends are refused once the frame is built (bits set) or all 16 field slots are used.
bool open_for_field(const kymo_frame_t* f) {
    return f != nullptr && f->bits == nullptr && f->n_fields < KYMO_FRAME_MAX_FIELDS;
}

// Null when n does not fit in size_t or malloc fails; the caller owns the copy and releases it
// with free.
uint8_t* copy_bits(const uint8_t* src, uint64_t n) {
    if (n > SIZE_MAX) return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (p != nullptr) std::memcpy(p, src, static_cast<size_t>(n));
    return p;
}

// Appends a named literal of `n` bits taken from `bits` (already 0/1).
int64_t add_named_literal(kymo_frame_t* f, const char* name, const uint8_t* bits, uint64_t n,
                          uint64_t reps) {
    // The duplicate check comes before the append so a rejected name adds nothing; the name is
    // stored afterwards because frame_add_field writes a zeroed field record.
    if (name_taken(f, name, -1) >= 0) return -1;
    kymo_seq_t seq{};
    seq.kind = KYMO_SEQ_LITERAL;
    seq.len = n;
    seq.data = bits;
    const int64_t i = frame_add_field(f, seq, reps, 0, 0);
    if (i >= 0) store_name(f->fields[i].name, name);
    return i;
}

// seq.len x max(reps, 1), or false on overflow.
bool own_bits(const kymo_field_t& fd, uint64_t* out) {
    // Example: an 8-bit run with reps 4 gives 32; reps 0 gives 8.
    const uint64_t reps = fd.reps ? fd.reps : 1;
    return !__builtin_mul_overflow(fd.seq.len, reps, out);
}

// Translates the four-field configuration into fields 0..3 and stage 0.
void translate(kymo_frame_t* f) {
    // Fields 0..3 always exist in this order; a preamble with reps 0 leaves field 0 zeroed, so it
    // lays out at 0 bits and sync stays at index 1.
    std::memset(f->fields, 0, sizeof f->fields);
    std::memset(f->stages, 0, sizeof f->stages);
    const kymo_frame_config_t& c = f->config;
    if (c.preamble_reps != 0) {
        f->fields[0].seq = c.preamble;
        f->fields[0].reps = c.preamble_reps;
    }
    f->fields[1].seq = c.sync;
    f->fields[2].seq = c.payload;
    // Field 3 is the 16-bit checksum produced by stage 0 (derived_by is the stage index plus one).
    f->fields[3].derived_bits = 16;
    f->fields[3].derived_by = 1;
    f->stages[0].kind = KYMO_STAGE_CRC16;
    f->stages[0].first_field = 2;
    // With crc other than 1 the stage spans no fields; frame_layout then skips field 3's producer
    // and field 3 lays out at 0 bits.
    f->stages[0].n_fields = c.crc == 1 ? 2 : 0;
    f->n_fields = 4;
    f->n_stages = 1;
}

}  // namespace

bool frame_copy_config(kymo_frame_t* f, const kymo_frame_config_t* config) {
    f->config = *config;
    // The config is first copied as given, then each literal's data pointer is redirected to an
    // owned copy, so the caller's buffers need not outlive the frame.
    kymo_seq_t* seqs[3] = {&f->config.preamble, &f->config.sync, &f->config.payload};
    for (int i = 0; i < 3; ++i) {
        kymo_seq_t& s = *seqs[i];
        if (s.kind != KYMO_SEQ_LITERAL) {
            s.data = nullptr;
            continue;
        }
        if (s.len == 0 || s.data == nullptr) {
            s.data = nullptr;  // a non-empty literal without data fails to assemble
            continue;
        }
        // The copy is recorded in config_lit before the failure check, so on a later failure
        // frame_destroy releases every copy made so far.
        f->config_lit[i] = copy_bits(s.data, s.len);
        if (f->config_lit[i] == nullptr) return false;
        s.data = f->config_lit[i];
    }
    return true;
}

kymo_frame_t* frame_alloc_translated(const kymo_frame_config_t* config) {
    if (config == nullptr) return nullptr;
    auto* f = make_core<kymo_frame_t>();
    if (f == nullptr) return nullptr;
    // A partial copy is released through frame_destroy, which frees any config_lit already filled.
    if (!frame_copy_config(f, config)) {
        frame_destroy(f);
        return nullptr;
    }
    translate(f);
    return f;
}

kymo_frame_t* frame_desc_create(const kymo_frame_config_t* config) {
    kymo_frame_t* f = frame_alloc_translated(config);
    if (f == nullptr) return nullptr;
    kymo_frame_layout_t lay;
    // A configuration that does not lay out, or lays out to no bits, leaves an empty description
    // (no fields, no stages) for the caller to append to; the copied literals stay owned by the
    // frame.
    if (frame_layout(f, &lay) != 0 || lay.inner_bits == 0) {
        std::memset(f->fields, 0, sizeof f->fields);
        std::memset(f->stages, 0, sizeof f->stages);
        f->n_fields = 0;
        f->n_stages = 0;
    }
    return f;
}

void frame_destroy(kymo_frame_t* f) {
    if (f == nullptr) return;
    // free on a null slot does nothing, so unused slots need no check.
    for (uint8_t* p : f->lit) std::free(p);
    for (uint8_t* p : f->config_lit) std::free(p);
    std::free(f->bits);
    delete f;
}

int64_t frame_add_field(kymo_frame_t* f, const kymo_seq_t& seq, uint64_t reps,
                        uint32_t derived_by, uint64_t derived_bits) {
    if (!open_for_field(f)) return -1;
    const uint32_t i = f->n_fields;
    kymo_field_t fd{};
    uint8_t* copy = nullptr;
    // A derived field keeps a zeroed seq and reps; its bits come from its stage at assembly.
    if (derived_by != 0) {
        fd.derived_by = derived_by;
        fd.derived_bits = derived_bits;
    } else {
        fd.seq = seq;
        // Data is cleared for every kind and set again only for a non-empty literal, which gets
        // its own copy.
        fd.seq.data = nullptr;
        fd.reps = reps;
        if (seq.kind == KYMO_SEQ_LITERAL) {
            fd.seq.len = 0;
            if (seq.len != 0) {
                // Every refusal happens before the frame is touched, so a failed append leaves it
                // unchanged.
                if (seq.data == nullptr) return -1;
                copy = copy_bits(seq.data, seq.len);
                if (copy == nullptr) return -1;
                fd.seq.len = seq.len;
                fd.seq.data = copy;
            }
        }
    }
    // Releases whatever the slot held before it takes the new copy, which may be null.
    std::free(f->lit[i]);
    f->lit[i] = copy;
    f->fields[i] = fd;
    f->n_fields = i + 1;
    return i;
}

int64_t frame_add_hex(kymo_frame_t* f, const char* name, const char* hex, uint64_t reps) {
    if (hex == nullptr || hex[0] == '\0' || !open_for_field(f)) return -1;
    const size_t digits = std::strlen(hex);
    // Guards the 4 * digits product against overflow.
    if (digits > SIZE_MAX / 4) return -1;
    auto* bits = static_cast<uint8_t*>(std::malloc(4 * digits));
    if (bits == nullptr) return -1;
    const uint64_t n = hex_to_bin(hex, bits, 4 * static_cast<uint64_t>(digits), CVT_MSB_FIRST);
    // Four bits per digit, most significant first: "A5" gives 1,0,1,0,0,1,0,1. A count short of 4
    // * digits means hex_to_bin refused, for example on a non-hex character.
    const int64_t i = n == 4 * digits ? add_named_literal(f, name, bits, n, reps) : -1;
    // The temporary is released in every case because frame_add_field keeps its own copy.
    std::free(bits);
    return i;
}

int64_t frame_add_value(kymo_frame_t* f, const char* name, uint64_t value, uint32_t bits,
                        uint64_t reps) {
    if (bits < 1 || bits > 64 || !open_for_field(f)) return -1;
    // Sixty-four bytes suffice because bits is at most 64. Example: value 5 with bits 4 gives
    // 0,1,0,1.
    uint8_t buf[64];
    if (value_to_bits(value, bits, buf, sizeof buf, CVT_MSB_FIRST) != bits) return -1;
    return add_named_literal(f, name, buf, bits, reps);
}

int64_t frame_add_derived(kymo_frame_t* f, const char* name, uint64_t bits) {
    // derived_by stays 0 until frame_add_stage_over names this field as the last of a stage's
    // span; until then frame_layout refuses the frame.
    if (bits == 0 || !open_for_field(f) || name_taken(f, name, -1) >= 0) return -1;
    const uint32_t i = f->n_fields;
    std::free(f->lit[i]);
    f->lit[i] = nullptr;
    f->fields[i] = kymo_field_t{};
    f->fields[i].derived_bits = bits;
    store_name(f->fields[i].name, name);
    f->n_fields = i + 1;
    return i;
}

int frame_name_field(kymo_frame_t* f, uint32_t index, const char* name) {
    if (f == nullptr || f->bits != nullptr || index >= f->n_fields) return -1;
    // The field itself is excluded, so renaming it to its current name succeeds; an empty name
    // makes it anonymous.
    if (name_taken(f, name, index) >= 0) return -1;
    store_name(f->fields[index].name, name);
    return 0;
}

int64_t frame_field_index(const kymo_frame_t* f, const char* name) {
    if (f == nullptr || name == nullptr || name[0] == '\0') return -1;
    // Returns the first match; anonymous fields are never matched, and the array bound keeps the
    // scan inside fields.
    for (uint32_t i = 0; i < f->n_fields && i < KYMO_FRAME_MAX_FIELDS; ++i)
        if (f->fields[i].name[0] != '\0' &&
            std::strncmp(f->fields[i].name, name, KYMO_FRAME_NAME_MAX) == 0)
            return i;
    return -1;
}

int64_t frame_add_stage(kymo_frame_t* f, uint32_t kind, uint32_t first_field, uint32_t n_fields,
                        uint32_t depth, uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits) {
    if (f == nullptr || f->bits != nullptr || f->n_stages >= KYMO_FRAME_MAX_STAGES) return -1;
    const uint32_t s = f->n_stages;
    // The aggregate follows the struct order, in which unit_bits comes before emit_num; the span
    // is not checked here but later by frame_layout.
    f->stages[s] = kymo_stage_t{kind, first_field, n_fields, depth, unit_bits, emit_num, emit_den};
    f->n_stages = s + 1;
    return s;
}

int64_t frame_add_stage_over(kymo_frame_t* f, uint32_t kind, const char* first, const char* last,
                             uint32_t depth, uint32_t unit_bits) {
    if (f == nullptr || f->bits != nullptr || f->n_stages >= KYMO_FRAME_MAX_STAGES) return -1;
    const int64_t a = frame_field_index(f, first);
    const int64_t b = frame_field_index(f, last);
    // The span runs from first to last inclusive: indices 2 and 4 give first_field 2 and n_fields
    // 3.
    if (a < 0 || b < 0 || b < a) return -1;
    const int64_t s = frame_add_stage(f, kind, static_cast<uint32_t>(a),
                                      static_cast<uint32_t>(b - a + 1), depth, 0, 0, unit_bits);
    kymo_field_t& end = f->fields[b];
    // Only a pending derived field (a declared length, no bits, no producer) is linked to this
    // stage; a field that already has a producer keeps it.
    if (end.derived_bits != 0 && end.seq.len == 0 && end.derived_by == 0)
        end.derived_by = static_cast<uint32_t>(s + 1);
    return s;
}

int frame_layout(const kymo_frame_t* f, kymo_frame_layout_t* out) {
    if (f == nullptr || out == nullptr) return -1;
    if (f->n_fields > KYMO_FRAME_MAX_FIELDS || f->n_stages > KYMO_FRAME_MAX_STAGES) return -1;
    kymo_frame_layout_t L{};
    L.n_fields = f->n_fields;
    L.n_stages = f->n_stages;
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        const kymo_stage_t& st = f->stages[s];
        // A stage with n_fields 0 is exempt; any other span must end within the fields.
        if (st.n_fields != 0 &&
            static_cast<uint64_t>(st.first_field) + st.n_fields > f->n_fields)
            return -1;
    }
    for (uint32_t j = 0; j < f->n_fields; ++j) {
        const kymo_field_t& fd = f->fields[j];
        // First pass: fields with their own bits. A derived field declared by frame_add_derived
        // but never linked to a stage is refused here.
        if (fd.derived_by != 0) continue;
        if (fd.seq.len != 0) {
            if (!own_bits(fd, &L.field_bits[j])) return -1;
        } else if (fd.derived_bits != 0) {
            return -1;  // a declared length with no source and no producer
        }
    }
    for (uint32_t j = 0; j < f->n_fields; ++j) {
        const kymo_field_t& fd = f->fields[j];
        if (fd.derived_by == 0) continue;
        const uint32_t s = fd.derived_by - 1;
        if (s >= f->n_stages) return -1;
        const kymo_stage_t& st = f->stages[s];
        if (st.n_fields == 0) continue;
        // A produced field must be the last of its producer's span.
        if (j != st.first_field + st.n_fields - 1) return -1;
        uint64_t sum = 0;
        for (uint32_t k = st.first_field; k <= j; ++k) {
            uint64_t b = 0;
            // Derived fields in the span add nothing, including j itself.
            if (f->fields[k].derived_by == 0 && !own_bits(f->fields[k], &b)) return -1;
            if (__builtin_add_overflow(sum, b, &sum)) return -1;
        }
        // A checksum over nothing vanishes: with an empty payload the translated CRC field lays
        // out at 0 bits.
        L.field_bits[j] = sum != 0 ? fd.derived_bits : 0;
    }
    uint64_t off = 0;
    // Offsets are prefix sums. Example: preamble 8×4=32, sync 16, payload 64, CRC 16 give offsets
    // 0, 32, 48, 112 and 128 inner bits.
    for (uint32_t j = 0; j < f->n_fields; ++j) {
        L.field_off[j] = off;
        if (__builtin_add_overflow(off, L.field_bits[j], &off)) return -1;
    }
    L.inner_bits = off;
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        const kymo_stage_t& st = f->stages[s];
        if (st.n_fields == 0) continue;
        uint64_t sum = 0;
        for (uint32_t k = st.first_field; k < st.first_field + st.n_fields; ++k)
            sum += L.field_bits[k];  // bounded by inner_bits, which did not overflow
        // A span with no bits keeps stage_first and stage_bits at 0, which later code reads as a
        // stage that does not run.
        if (sum != 0) {
            L.stage_first[s] = L.field_off[st.first_field];
            L.stage_bits[s] = sum;
        }
    }
    L.total_bits = L.inner_bits;
    bool expanded = false;
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        const kymo_stage_t& st = f->stages[s];
        if (st.emit_num == 0 || st.emit_den == 0 || L.stage_bits[s] == 0) continue;
        // Only one emitting stage is allowed, and it must cover the whole inner frame.
        if (expanded || L.stage_bits[s] != L.inner_bits) return -1;
        uint64_t prod;
        if (__builtin_mul_overflow(L.inner_bits, static_cast<uint64_t>(st.emit_num), &prod))
            return -1;
        // Example: 128 inner bits with emit 2/1 give 256; the division truncates, so 3/2 of 5 bits
        // gives 7.
        L.total_bits = prod / st.emit_den;
        expanded = true;
    }
    *out = L;
    return 0;
}

uint32_t frame_n_fields(const kymo_frame_t* f) { return f ? f->n_fields : 0; }
uint32_t frame_n_stages(const kymo_frame_t* f) { return f ? f->n_stages : 0; }

// The accessors read the layout cached by frame_build or frame_create and give 0 before then.
uint64_t frame_field_off(const kymo_frame_t* f, uint64_t i) {
    return f && i < f->layout.n_fields ? f->layout.field_off[i] : 0;
}
uint64_t frame_field_bits(const kymo_frame_t* f, uint64_t i) {
    return f && i < f->layout.n_fields ? f->layout.field_bits[i] : 0;
}
uint64_t frame_stage_first(const kymo_frame_t* f, uint64_t i) {
    return f && i < f->layout.n_stages ? f->layout.stage_first[i] : 0;
}
uint64_t frame_stage_bits(const kymo_frame_t* f, uint64_t i) {
    return f && i < f->layout.n_stages ? f->layout.stage_bits[i] : 0;
}

kymo_named_layout_t frame_named_layout(const kymo_frame_t* f) {
    // Zero unless the frame came from frame_create.
    return f ? f->named : kymo_named_layout_t{};
}

}  // namespace vx
