#include "platform/mirror_ring.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/make_core.hpp"

namespace vx {

namespace {

constexpr int kMapAttempts = 1024;

// Maps a fresh shared region of `bytes` twice back to back; null on failure,
// with every mapping and descriptor made here released again.
void* map_mirrored(size_t bytes) {
    const int fd = memfd_create("vexmor-ring", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    void* result = nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) == 0) {
        for (int attempt = 0; attempt < kMapAttempts && result == nullptr; ++attempt) {
            // Reserve the whole range first, then map both views over our own
            // reservation: MAP_FIXED replaces only pages this call owns, so a
            // mapping made meanwhile by another thread is never overwritten.
            void* range = mmap(nullptr, 2 * bytes, PROT_NONE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (range == MAP_FAILED) break;  // no address space for this size
            auto* lo = static_cast<uint8_t*>(range);
            void* first = mmap(lo, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
            void* second = first == lo ? mmap(lo + bytes, bytes, PROT_READ | PROT_WRITE,
                                              MAP_SHARED | MAP_FIXED, fd, 0)
                                       : MAP_FAILED;
            if (first == lo && second == lo + bytes)
                result = range;
            else
                munmap(range, 2 * bytes);  // both views and what is left of the reservation
        }
    }
    close(fd);  // the mappings keep the region alive
    return result;
}

}  // namespace

size_t mirror_granularity() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

uint64_t mirror_ring_mapped_size(uint64_t cap) {
    uint64_t p = next_pow_two(cap);
    while (p != 0 && p * sizeof(cf32) < mirror_granularity()) p *= 2;
    return p;
}

mirror_ring_t* mirror_ring_create(uint64_t min_len) {
    const uint64_t want = next_pow_two(min_len);
    if (want == 0 || want > MIRROR_RING_MAX_CAP) return nullptr;
    auto* r = make_core<mirror_ring_t>();
    if (r == nullptr) return nullptr;
    for (uint64_t cap = std::max<uint64_t>(512, want); cap <= MIRROR_RING_MAX_CAP; cap *= 2) {
        const uint64_t size = mirror_ring_mapped_size(cap);
        void* base = map_mirrored(static_cast<size_t>(size * sizeof(cf32)));
        if (base == nullptr) continue;
        r->data = static_cast<cf32*>(base);
        r->cap = cap;
        r->size = size;
        r->mask = size - 1;
        return r;
    }
    delete r;
    return nullptr;
}

void mirror_ring_free(mirror_ring_t* r) {
    if (r == nullptr) return;
    munmap(r->data, static_cast<size_t>(2 * r->size * sizeof(cf32)));
    delete r;
}

void mirror_ring_reset(mirror_ring_t* r) {
    r->head.store(0);
    r->tail.store(0);
}

bool mirror_ring_write(mirror_ring_t* r, const cf32* x, uint64_t n) {
    if (n > r->cap - mirror_ring_pending(r)) {
        r->dropped.fetch_add(n);
        return false;
    }
    const uint64_t head = r->head.load();
    if (n) std::memcpy(r->data + (head & r->mask), x, static_cast<size_t>(n * sizeof(cf32)));
    r->head.store(head + n);
    return true;
}

}  // namespace vx
