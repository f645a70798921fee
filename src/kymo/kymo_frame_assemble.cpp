// Frame assembly: fields generated in place, then every stage's kernel in
// application order; building, the Frame constructor, copies of the built
// bits and the CRC verdict on raw received bits.
#include <cstdlib>
#include <cstring>

#include "kymo/ccsds_tm.hpp"
#include "kymo/crc16.hpp"
#include "kymo/kymo_frame.hpp"
#include "kymo/kymo_frame_internal.hpp"

namespace vx {
namespace {

// A stage runs when its laid-out span has bits.
bool runs(const kymo_frame_layout_t& L, uint32_t s) { return L.stage_bits[s] != 0; }

// Every running stage has exactly one of apply and emit.
bool kernels_ok(const kymo_frame_t* f, const kymo_frame_layout_t& L,
                const kymo_ops_table_t* table) {
    // Checked before anything is written, so a missing kernel, or one with both apply and emit,
    // refuses with out untouched.
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        if (!runs(L, s)) continue;
        const kymo_stage_ops_t* ops = frame_find_ops(table, f->stages[s].kind);
        if (ops == nullptr || (ops->apply == nullptr) == (ops->emit == nullptr)) return false;
    }
    return true;
}

// Generates field j at `at` and repeats its first run to fill the field.
bool fill_field(const kymo_field_t& fd, uint64_t bits, uint8_t* at) {
    const uint64_t run = fd.seq.len;
    // Generates one run, then doubles the filled prefix. Example: run 8 for 32 bits copies 8 bits
    // and then 16.
    if (kymo_seq_generate(&fd.seq, at, run) != run) return false;
    for (uint64_t done = run; done < bits;) {
        const uint64_t chunk = bits - done < done ? bits - done : done;
        std::memcpy(at + done, at, static_cast<size_t>(chunk));
        done += chunk;
    }
    return true;
}

}  // namespace

uint64_t frame_assemble(const kymo_frame_t* f, const kymo_ops_table_t* table, uint8_t* out,
                        uint64_t capacity) {
    if (f == nullptr || out == nullptr) return 0;
    kymo_frame_layout_t L;
    if (frame_layout(f, &L) != 0) return 0;
    // The inner frame sits at the tail of out, so total_bits must be at least inner_bits.
    if (L.total_bits == 0 || L.total_bits > capacity || L.total_bits < L.inner_bits) return 0;
    if (!kernels_ok(f, L, table)) return 0;
    std::memset(out, 0, static_cast<size_t>(L.total_bits));
    // Placing the inner frame last lets an emit kernel expand it in place from the front of out.
    // Example: with 256 total and 128 inner bits, inner starts at offset 128.
    uint8_t* inner = out + (L.total_bits - L.inner_bits);
    for (uint32_t j = 0; j < f->n_fields; ++j) {
        const kymo_field_t& fd = f->fields[j];
        // Derived fields stay zero from the memset, for their stage's apply to fill.
        if (L.field_bits[j] == 0 || fd.derived_by != 0) continue;
        if (!fill_field(fd, L.field_bits[j], inner + L.field_off[j])) return 0;
    }
    void* ctx = table != nullptr ? table->context : nullptr;
    // Stages run in index order, each on bits already changed by earlier ones. An apply kernel
    // rewrites its span in place, and an emit kernel must produce exactly total_bits.
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        if (!runs(L, s)) continue;
        const kymo_stage_t* st = &f->stages[s];
        const kymo_stage_ops_t* ops = frame_find_ops(table, st->kind);
        if (ops->apply != nullptr) {
            if (ops->apply(st, inner + L.stage_first[s], L.stage_bits[s], ctx) != 0) return 0;
        } else if (ops->emit(st, inner, L.inner_bits, out, capacity, ctx) != L.total_bits) {
            return 0;
        }
    }
    return L.total_bits;
}

int frame_build(kymo_frame_t* f) {
    if (f == nullptr || f->bits != nullptr) return -1;
    kymo_frame_layout_t L;
    if (frame_layout(f, &L) != 0 || L.total_bits == 0 || L.total_bits > SIZE_MAX) return -1;
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(L.total_bits)));
    if (buf == nullptr) return -1;
    // Assembly uses the ccsds_tm_ops kernel table.
    if (frame_assemble(f, ccsds_tm_ops(), buf, L.total_bits) != L.total_bits) {
        std::free(buf);
        return -1;
    }
    // The layout is cached and bits is set only on success; a set bits then freezes the
    // description against further appends, stages and renames.
    f->layout = L;
    f->bits = buf;
    f->nbits = L.total_bits;
    return 0;
}

kymo_frame_t* frame_create(const kymo_frame_config_t* config) {
    kymo_frame_t* f = frame_alloc_translated(config);
    if (f == nullptr) return nullptr;
    kymo_frame_layout_t L;
    if (frame_layout(f, &L) != 0 || L.inner_bits == 0 || L.total_bits > SIZE_MAX) {
        frame_destroy(f);
        return nullptr;
    }
    // Fields 0..3 are fixed by translate, so the named layout reads them by index; its total is
    // the inner frame.
    f->named = kymo_named_layout_t{L.field_off[0], L.field_bits[0], L.field_off[1],
                                   L.field_bits[1], L.field_off[2], L.field_bits[2],
                                   L.field_off[3], L.field_bits[3], L.inner_bits};
    f->layout = L;
    f->bits = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(L.total_bits)));
    // A null table leaves frame_find_ops with the built-in kinds only.
    if (f->bits == nullptr || frame_assemble(f, nullptr, f->bits, L.total_bits) != L.total_bits) {
        frame_destroy(f);
        return nullptr;
    }
    f->nbits = L.total_bits;
    return f;
}

uint64_t frame_bits_max_out(const kymo_frame_t* f, uint64_t n) {
    if (f == nullptr) return 0;
    uint64_t cap;
    // The size for n whole copies, saturated to UINT64_MAX on overflow.
    return __builtin_mul_overflow(n, f->nbits, &cap) ? UINT64_MAX : cap;
}

uint64_t frame_bits(const kymo_frame_t* f, uint64_t n, uint8_t* out, uint64_t capacity) {
    if (f == nullptr || out == nullptr || f->nbits == 0 || f->bits == nullptr) return 0;
    // Only whole frames are copied. Example: nbits 100 and capacity 250 give 2 copies and 200
    // bits.
    const uint64_t fit = capacity / f->nbits;
    const uint64_t k = n < fit ? n : fit;
    for (uint64_t i = 0; i < k; ++i)
        std::memcpy(out + i * f->nbits, f->bits, static_cast<size_t>(f->nbits));
    return k * f->nbits;
}

int frame_crc_ok(const kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len) {
    // Nothing built means no verdict, and nothing beyond rx_len is ever read.
    if (f == nullptr || rx == nullptr || f->nbits == 0 || rx_len < f->nbits) return -1;
    kymo_frame_layout_t L;
    if (frame_layout(f, &L) != 0) return -1;
    // The first running CRC-16 stage gives the verdict. Its checksum is the span's last field, so
    // the CRC covers span minus t bits, and the received value is read most significant bit first.
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        const kymo_stage_t& st = f->stages[s];
        if (st.kind != KYMO_STAGE_CRC16 || L.stage_bits[s] == 0) continue;
        // Example: a span of 80 bits at offset 48 with t 16 checks bits 48..111 and reads the
        // value from 112..127.
        const uint64_t t = L.field_bits[st.first_field + st.n_fields - 1];
        const uint64_t span = L.stage_bits[s], first = L.stage_first[s];
        if (t == 0 || t > span || span > rx_len || first > rx_len - span) return -1;
        const uint16_t crc = crc16_bits(rx + first, span - t);
        uint64_t v = 0;
        for (uint64_t i = 0; i < t; ++i) v = v << 1 | (rx[first + span - t + i] & 1u);
        return static_cast<uint16_t>(v) == crc ? 1 : 0;
    }
    // No running CRC-16 stage means no verdict.
    return -1;
}

}  // namespace vx
