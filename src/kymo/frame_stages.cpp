/*
 * Provides the built-in CRC-16 trailer and block-interleaver kernels and a lookup of stage
 * callbacks by kind. Apply kernels change unpacked bits in place, and undo kernels reverse or
 * verify them and may fill a check record. frame_find_ops searches a caller's table before the
 * built-in one, so a caller entry overrides a built-in of the same kind.
 */
#include "kymo/frame_stages.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kymo/crc16.hpp"

namespace vx {
namespace {

constexpr uint64_t kTrailer = 16;

uint16_t read_trailer(const uint8_t* bits) {
    uint16_t v = 0;
    for (uint64_t i = 0; i < kTrailer; ++i) v = static_cast<uint16_t>(v << 1 | (bits[i] & 1u));
    return v;
}

// Permutes the units of the cover; `forward` is the write-by-rows,
// read-by-columns direction.
int interleave(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, bool forward) {
    if (stage == nullptr || bits == nullptr || n == 0) return -1;
    const uint64_t R = stage->depth ? stage->depth : 1;
    const uint64_t U = stage->unit_bits ? stage->unit_bits : 1;
    const uint64_t block = R * U;  // both below 2^32: no overflow
    // n must be a whole number of R x U blocks; W is then the number of columns.
    if (n % block != 0 || n > SIZE_MAX) return -1;
    const uint64_t W = n / block;
    // The permutation cannot run in place, so units go through a scratch copy.
    auto* tmp = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (tmp == nullptr) return -1;
    for (uint64_t r = 0; r < R; ++r)
        for (uint64_t q = 0; q < W; ++q) {
            // Example with R = 2, U = 1, n = 6: W = 3, and forward moves unit r x 3 + q to q x 2 +
            // r, so units 0..5 come out as 0 3 1 4 2 5.
            const uint64_t row_major = r * W + q, col_major = q * R + r;
            const uint64_t dst = forward ? col_major : row_major;
            const uint64_t src = forward ? row_major : col_major;
            std::memcpy(tmp + dst * U, bits + src * U, static_cast<size_t>(U));
        }
    std::memcpy(bits, tmp, static_cast<size_t>(n));
    std::free(tmp);
    return 0;
}

void one_good_check(kymo_stage_check_t* result) {
    if (result != nullptr) *result = kymo_stage_check_t{1, 1, 0, 0, 1};
}

}  // namespace

int crc16_stage_apply(const kymo_stage_t*, uint8_t* bits, uint64_t n, void*) {
    // At least one data bit must come before the 16-bit trailer.
    if (bits == nullptr || n <= kTrailer) return -1;
    const uint16_t crc = crc16_bits(bits, n - kTrailer);
    uint8_t* t = bits + (n - kTrailer);
    for (uint64_t i = 0; i < kTrailer; ++i)
        t[i] = static_cast<uint8_t>(crc >> (kTrailer - 1 - i) & 1u);
    return 0;
}

int crc16_stage_undo(const kymo_stage_t*, uint8_t* bits, uint64_t n, kymo_stage_check_t* result,
                     void*) {
    if (bits == nullptr || n <= kTrailer) return -1;
    // A mismatch still returns 0; the verdict goes only into the second field of the check record.
    const bool good = crc16_bits(bits, n - kTrailer) == read_trailer(bits + (n - kTrailer));
    if (result != nullptr) *result = kymo_stage_check_t{1, good ? 1u : 0u, 0, 0, 1};
    return 0;
}

int interleave_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void*) {
    return interleave(stage, bits, n, true);
}

int interleave_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                          kymo_stage_check_t* result, void*) {
    const int rc = interleave(stage, bits, n, false);
    // The check record is written only when the permutation succeeded.
    if (rc == 0) one_good_check(result);
    return rc;
}

namespace {
const kymo_stage_ops_t kBuiltin[] = {
    {KYMO_STAGE_CRC16, crc16_stage_apply, nullptr, crc16_stage_undo},
    {KYMO_STAGE_INTERLEAVE, interleave_stage_apply, nullptr, interleave_stage_undo},
};
const kymo_ops_table_t kBuiltinTable = {kBuiltin, 2, nullptr};
}  // namespace

const kymo_ops_table_t* frame_builtin_ops() { return &kBuiltinTable; }

const kymo_stage_ops_t* frame_find_ops(const kymo_ops_table_t* table, uint32_t kind) {
    for (const kymo_ops_table_t* t : {table, &kBuiltinTable}) {
        // A null table or null entries are skipped, so a null table searches only the built-ins.
        if (t == nullptr || t->entries == nullptr) continue;
        for (uint32_t i = 0; i < t->count; ++i)
            if (t->entries[i].kind == kind) return &t->entries[i];
    }
    return nullptr;
}

}  // namespace vx
