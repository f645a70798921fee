// Frame descriptions: ordered fields (runs of bits placed end to end) and
// coding stages, each covering a declared contiguous span of fields. A
// description is appended to, laid out, built once (then frozen), and read
// back on the receive side by the same layout code.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kymo/kymo_seq.hpp"

namespace vx {

inline constexpr uint32_t KYMO_FRAME_NAME_MAX = 16;  // including the terminating NUL
inline constexpr uint32_t KYMO_FRAME_MAX_FIELDS = 16;
inline constexpr uint32_t KYMO_FRAME_MAX_STAGES = 8;

enum kymo_stage_kind_t : uint32_t {
    KYMO_STAGE_CRC16 = 0,
    KYMO_STAGE_RS = 1,
    KYMO_STAGE_RANDOMISE = 2,
    KYMO_STAGE_CONV = 3,
    KYMO_STAGE_INTERLEAVE = 4,
    KYMO_STAGE_USER = 0x1000,
};

struct kymo_field_t {
    char name[KYMO_FRAME_NAME_MAX];  // empty: anonymous
    kymo_seq_t seq;                  // the caller-supplied bits
    uint64_t reps;                   // copies of seq, 0 reads as 1
    uint64_t derived_bits;           // declared length of a stage-filled field
    uint32_t derived_by;             // producing stage index + 1, or 0
};

struct kymo_stage_t {
    uint32_t kind;
    uint32_t first_field;
    uint32_t n_fields;   // 0: the stage does not run
    uint32_t depth;      // RS depth, interleaver rows, randomiser variant
    uint32_t unit_bits;  // interleaver unit, 0 reads as 1
    uint32_t emit_num;   // expansion of a stage that emits a new stream
    uint32_t emit_den;
};

struct kymo_stage_check_t {
    uint32_t units;      // checks performed
    uint32_t ok;         // checks that came out good, clean or repaired
    uint32_t corrected;  // units that needed and received repair
    uint32_t symbols;    // symbol errors repaired
    uint32_t reversed;   // 1 when the undo ran
};

using kymo_stage_apply_fn = int (*)(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                                    void* context);
// `in` may lie inside `out` at or after the position written from (in-place
// expansion); emit kernels read each input bit before writing over it.
using kymo_stage_emit_fn = uint64_t (*)(const kymo_stage_t* stage, const uint8_t* in,
                                        uint64_t in_bits, uint8_t* out, uint64_t capacity,
                                        void* context);
using kymo_stage_undo_fn = int (*)(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                                   kymo_stage_check_t* result, void* context);

struct kymo_stage_ops_t {
    uint32_t kind;
    kymo_stage_apply_fn apply;
    kymo_stage_emit_fn emit;
    kymo_stage_undo_fn undo;
};

struct kymo_ops_table_t {
    const kymo_stage_ops_t* entries;
    uint32_t count;
    void* context;
};

struct kymo_frame_layout_t {
    uint64_t field_off[KYMO_FRAME_MAX_FIELDS];
    uint64_t field_bits[KYMO_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    uint64_t stage_first[KYMO_FRAME_MAX_STAGES];
    uint64_t stage_bits[KYMO_FRAME_MAX_STAGES];
    uint32_t n_stages;
    uint64_t inner_bits;  // the frame before any expanding stage
    uint64_t total_bits;  // the frame on the wire
};

// The four-field frame: preamble (repeated), sync, payload, optional CRC-16.
struct kymo_frame_config_t {
    kymo_seq_t preamble;
    uint64_t preamble_reps;  // 0: no preamble
    kymo_seq_t sync;
    kymo_seq_t payload;
    uint32_t crc;  // 0 none, 1 crc16
};

struct kymo_named_layout_t {
    uint64_t preamble_off, preamble_bits;
    uint64_t sync_off, sync_bits;
    uint64_t payload_off, payload_bits;
    uint64_t crc_off, crc_bits;
    uint64_t total_bits;
};

struct frame_check_t {
    int32_t passed;
    uint32_t stages, checked, units, ok, corrected, symbols;
};

struct kymo_undo_report_t {
    kymo_stage_check_t stage[KYMO_FRAME_MAX_STAGES];
    uint32_t stages;
    uint32_t checked;
};

struct kymo_frame_t {
    kymo_field_t fields[KYMO_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    kymo_stage_t stages[KYMO_FRAME_MAX_STAGES];
    uint32_t n_stages;
    kymo_frame_layout_t layout;  // cached when built; zero before
    uint32_t rx_checked, rx_units, rx_ok, rx_symbols;
    kymo_frame_config_t config;  // literal data points at config_lit
    kymo_named_layout_t named;   // frame_create only
    uint8_t* lit[KYMO_FRAME_MAX_FIELDS];  // owned literal copy of each field
    uint8_t* config_lit[3];               // owned copies of the configuration's literals
    uint8_t* bits;                        // built frame, null until built
    uint64_t nbits;
};

// ---- description (appends return the new index or -1; statuses 0 or -1)
kymo_frame_t* frame_desc_create(const kymo_frame_config_t* config);
void frame_destroy(kymo_frame_t* f);

// A field of `seq` repeated `reps` times (a literal's bits are copied), or,
// when derived_by is not 0, a derived field of derived_bits bits.
int64_t frame_add_field(kymo_frame_t* f, const kymo_seq_t& seq, uint64_t reps,
                        uint32_t derived_by, uint64_t derived_bits);
int64_t frame_add_hex(kymo_frame_t* f, const char* name, const char* hex, uint64_t reps);
int64_t frame_add_value(kymo_frame_t* f, const char* name, uint64_t value, uint32_t bits,
                        uint64_t reps);
int64_t frame_add_derived(kymo_frame_t* f, const char* name, uint64_t bits);
int frame_name_field(kymo_frame_t* f, uint32_t index, const char* name);
int64_t frame_field_index(const kymo_frame_t* f, const char* name);
int64_t frame_add_stage(kymo_frame_t* f, uint32_t kind, uint32_t first_field, uint32_t n_fields,
                        uint32_t depth, uint32_t emit_num, uint32_t emit_den, uint32_t unit_bits);
int64_t frame_add_stage_over(kymo_frame_t* f, uint32_t kind, const char* first, const char* last,
                             uint32_t depth, uint32_t unit_bits);

int frame_layout(const kymo_frame_t* f, kymo_frame_layout_t* out);

uint32_t frame_n_fields(const kymo_frame_t* f);
uint32_t frame_n_stages(const kymo_frame_t* f);
inline uint64_t frame_nbits(const kymo_frame_t* f) { return f->nbits; }
// What the last deframe reversed and checked.
inline uint32_t frame_rx_ok(const kymo_frame_t* f) { return f->rx_ok; }
inline uint32_t frame_rx_units(const kymo_frame_t* f) { return f->rx_units; }
inline uint32_t frame_rx_checked(const kymo_frame_t* f) { return f->rx_checked; }
inline uint32_t frame_rx_symbols(const kymo_frame_t* f) { return f->rx_symbols; }
uint64_t frame_field_off(const kymo_frame_t* f, uint64_t i);
uint64_t frame_field_bits(const kymo_frame_t* f, uint64_t i);
uint64_t frame_stage_first(const kymo_frame_t* f, uint64_t i);
uint64_t frame_stage_bits(const kymo_frame_t* f, uint64_t i);
kymo_named_layout_t frame_named_layout(const kymo_frame_t* f);

// ---- kernels: the frame core's own (CRC-16 and interleaver)
const kymo_ops_table_t* frame_builtin_ops();
// The kernel set for `kind`: the caller's table first (may be null), then the
// built-in kinds; null when nothing carries it.
const kymo_stage_ops_t* frame_find_ops(const kymo_ops_table_t* table, uint32_t kind);

// ---- assembly
uint64_t frame_assemble(const kymo_frame_t* f, const kymo_ops_table_t* table, uint8_t* out,
                        uint64_t capacity);
int frame_build(kymo_frame_t* f);
kymo_frame_t* frame_create(const kymo_frame_config_t* config);
uint64_t frame_bits(const kymo_frame_t* f, uint64_t n, uint8_t* out, uint64_t capacity);
uint64_t frame_bits_max_out(const kymo_frame_t* f, uint64_t n);
int frame_crc_ok(const kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len);

// ---- receive side
int frame_undo(const kymo_frame_t* f, const kymo_ops_table_t* table, uint8_t* bits,
               kymo_undo_report_t* report);
uint64_t frame_deframe(kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len, uint8_t* out,
                       uint64_t capacity);
uint64_t frame_deframe_max_out(const kymo_frame_t* f, uint64_t rx_len);
frame_check_t frame_check(const kymo_frame_t* f, const uint8_t* rx, uint64_t rx_len);

}  // namespace vx
