// Receive side: the undo pass over a received inner frame, deframe (corrected
// bits plus read-backs on the frame) and check (a verdict on a copy).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kymo/ccsds_tm.hpp"
#include "kymo/kymo_frame.hpp"

namespace vx {

namespace {

// A randomiser's verdict does not depend on the bits, and what it writes is
// read only by the stages undone after it (those with a lower index).
bool data_blind(const kymo_stage_t& st) { return st.kind == KYMO_STAGE_RANDOMISE; }

// The lowest index of a running stage whose undo reads the bits; n_stages
// when there is none.
uint32_t lowest_reader(const kymo_frame_t* f, const kymo_ops_table_t* table,
                       const kymo_frame_layout_t& L) {
    for (uint32_t s = 0; s < f->n_stages; ++s) {
        if (L.stage_bits[s] == 0 || data_blind(f->stages[s])) continue;
        const kymo_stage_ops_t* ops = frame_find_ops(table, f->stages[s].kind);
        if (ops != nullptr && ops->undo != nullptr) return s;
    }
    return f->n_stages;
}

// The undo pass. With verdict_only, data-blind stages that no later undo
// reads are given an empty span: their results are reported, their writes
// skipped; `bits` may then be null when no stage reads it at all. Stage
// `done` (n_stages for none) has had its writes made already.
int undo_pass(const kymo_frame_t* f, const kymo_ops_table_t* table, uint8_t* bits,
              kymo_undo_report_t* report, bool verdict_only, uint32_t done) {
    kymo_frame_layout_t L;
    if (frame_layout(f, &L) != 0) return -1;
    kymo_undo_report_t rep{};
    rep.stages = f->n_stages;
    void* ctx = table != nullptr ? table->context : nullptr;
    const uint32_t reader = lowest_reader(f, table, L);
    for (uint32_t s = f->n_stages; s-- > 0;) {
        if (L.stage_bits[s] == 0) continue;
        const kymo_stage_t* st = &f->stages[s];
        const kymo_stage_ops_t* ops = frame_find_ops(table, st->kind);
        if (ops == nullptr || ops->undo == nullptr) continue;
        const bool skip = s == done || (verdict_only && data_blind(*st) && s < reader);
        if (skip ? ops->undo(st, nullptr, 0, &rep.stage[s], ctx) != 0
                 : ops->undo(st, bits + L.stage_first[s], L.stage_bits[s], &rep.stage[s], ctx) != 0)
            return -1;
        ++rep.checked;
    }
    if (report != nullptr) *report = rep;
    if (rep.checked == 0) return -1;
    for (uint32_t s = 0; s < f->n_stages; ++s)
        if (rep.stage[s].reversed && rep.stage[s].ok != rep.stage[s].units) return 0;
    return 1;
}

// Copies the received frame into out. When the first stage to undo is a
// randomiser, its span is XORed on the way (one pass instead of a copy and
// an in-place XOR); returns that stage, else n_stages.
uint32_t copy_received(const kymo_frame_t* f, const uint8_t* rx, uint8_t* out, uint64_t n) {
    kymo_frame_layout_t L;
    uint32_t first = f->n_stages;
    if (frame_layout(f, &L) == 0) {
        for (uint32_t s = f->n_stages; s-- > 0;) {
            if (L.stage_bits[s] == 0) continue;
            const kymo_stage_ops_t* ops = frame_find_ops(ccsds_tm_ops(), f->stages[s].kind);
            if (ops == nullptr || ops->undo == nullptr) continue;
            first = s;
            break;
        }
    }
    const auto o = reinterpret_cast<uintptr_t>(out), r = reinterpret_cast<uintptr_t>(rx);
    const bool apart = o == r || o + n <= r || r + n <= o;
    if (first == f->n_stages || !data_blind(f->stages[first]) || !apart ||
        L.stage_first[first] + L.stage_bits[first] > n) {
        std::memmove(out, rx, static_cast<size_t>(n));
        return f->n_stages;
    }
    const uint64_t a = L.stage_first[first], b = a + L.stage_bits[first];
    if (out != rx) {
        std::memcpy(out, rx, static_cast<size_t>(a));
        std::memcpy(out + b, rx + b, static_cast<size_t>(n - b));
    }
    randomise_bits_into(randomiser_for_depth(f->stages[first].depth), rx + a, out + a, b - a);
    return first;
}

bool frame_check_reads_bits(const kymo_frame_t* f) {
    kymo_frame_layout_t L;
    return frame_layout(f, &L) != 0 || lowest_reader(f, ccsds_tm_ops(), L) < f->n_stages;
}

}  // namespace

int frame_undo(const kymo_frame_t* f, const kymo_ops_table_t* table, uint8_t* bits,
               kymo_undo_report_t* report) {
    if (f == nullptr || bits == nullptr) return -1;
    return undo_pass(f, table, bits, report, false, f->n_stages);
}

uint64_t frame_deframe_max_out(const kymo_frame_t* f, uint64_t) {
    return f != nullptr ? f->layout.inner_bits : 0;
}

uint64_t frame_deframe(kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len, uint8_t* out,
                       uint64_t capacity) {
    if (f == nullptr) return 0;
    const uint64_t n = f->layout.inner_bits;
    f->rx_checked = f->rx_units = f->rx_ok = f->rx_symbols = 0;
    if (rx == nullptr || out == nullptr || n == 0 || rx_len < n || capacity < n) return 0;
    const uint32_t done = copy_received(f, rx, out, n);
    kymo_undo_report_t rep;
    if (undo_pass(f, ccsds_tm_ops(), out, &rep, false, done) < 0) return n;
    f->rx_checked = rep.checked;
    for (uint32_t s = 0; s < rep.stages; ++s) {
        f->rx_units += rep.stage[s].units;
        f->rx_ok += rep.stage[s].ok;
        f->rx_symbols += rep.stage[s].symbols;
    }
    return n;
}

frame_check_t frame_check(const kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len) {
    frame_check_t r{};
    if (f == nullptr || rx == nullptr) return r;
    const uint64_t n = f->layout.inner_bits;
    if (n == 0 || rx_len < n || n > SIZE_MAX) return r;
    // The verdict needs a copy only when some stage reads the undone bits.
    uint8_t* tmp = nullptr;
    if (frame_check_reads_bits(f)) {
        tmp = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
        if (tmp == nullptr) return r;
        std::memcpy(tmp, rx, static_cast<size_t>(n));
    }
    kymo_undo_report_t rep;
    const int pass = undo_pass(f, ccsds_tm_ops(), tmp, &rep, true, f->n_stages);
    std::free(tmp);
    if (pass < 0) return r;
    r.passed = pass;
    r.stages = rep.stages;
    r.checked = rep.checked;
    for (uint32_t s = 0; s < rep.stages; ++s) {
        if (!rep.stage[s].reversed) continue;
        r.units += rep.stage[s].units;
        r.ok += rep.stage[s].ok;
        r.corrected += rep.stage[s].corrected;
        r.symbols += rep.stage[s].symbols;
    }
    return r;
}

}  // namespace vx
