// The mirrored ring: capacity rule, contiguity across the wrap, refusals, and
// no mapping or descriptor left behind by create/free or a failed create.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mirror_ring.hpp"

using namespace vx;

namespace {

// Counts directory entries, dot entries included; only differences between counts are compared, so
// that constant cancels.
int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

int count_lines(const char* path) {
    std::ifstream f(path);
    std::string line;
    int n = 0;
    while (std::getline(f, line)) ++n;
    return n;
}

std::vector<cf32> ramp(uint64_t n, float start) {
    std::vector<cf32> v(n);
    // Each index gets a distinct value, and the imaginary part is negated so swapped components
    // are caught too.
    for (uint64_t i = 0; i < n; ++i) v[i] = cf32(start + i, -(start + i));
    return v;
}

}  // namespace

TEST(MirrorRing, CapacityRule) {
    struct Case { uint64_t len, cap; };
    // Capacity is the length rounded up to a power of two with a floor of 512: 0 and 8 give 512,
    // 1000 gives 1024, 4097 gives 8192.
    for (const Case c : {Case{512, 512}, Case{1000, 1024}, Case{8, 512}, Case{0, 512},
                         Case{4097, 8192}}) {
        mirror_ring_t* r = mirror_ring_create(c.len);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cap, c.cap) << c.len;
        // size may exceed cap because its byte length must be a multiple of mirror_granularity,
        // and masking with size - 1 needs size to be a power of two.
        EXPECT_GE(r->size, r->cap);
        EXPECT_EQ(r->size * sizeof(cf32) % mirror_granularity(), 0u);
        EXPECT_EQ(r->mask, r->size - 1);
        mirror_ring_free(r);
    }
    EXPECT_EQ(mirror_ring_create(MIRROR_RING_MAX_CAP + 1), nullptr);
    EXPECT_EQ(mirror_ring_create(UINT64_MAX), nullptr);
    mirror_ring_free(nullptr);
}

TEST(MirrorRing, RunsAcrossTheWrapAreContiguous) {
    mirror_ring_t* r = mirror_ring_create(512);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->size, 512u);
    const auto a = ramp(300, 0);
    ASSERT_TRUE(mirror_ring_write(r, a.data(), a.size()));
    // Consuming all 300 leaves both read and write positions at 300, so the next write starts
    // there.
    mirror_ring_consume(r, 300);
    // 400 samples at indices 300 .. 699: the copy in crosses the end of the view.
    const auto b = ramp(400, 1000);
    ASSERT_TRUE(mirror_ring_write(r, b.data(), b.size()));
    EXPECT_EQ(mirror_ring_pending(r), 400u);
    const cf32* p = mirror_ring_read_ptr(r);
    // The run from data + 300 is read straight through to index 699, past 511 into the second
    // view, without a copy.
    EXPECT_EQ(p, r->data + 300);
    for (uint64_t i = 0; i < b.size(); ++i) ASSERT_EQ(p[i], b[i]) << i;
    // Both views are the same memory.
    for (uint64_t i = 0; i < r->size; ++i) ASSERT_EQ(r->data[i], r->data[i + r->size]) << i;
    r->data[5] = cf32(-7, 7);
    EXPECT_EQ(r->data[5 + r->size], cf32(-7, 7));
    mirror_ring_free(r);
}

TEST(MirrorRing, OverfullChunkIsDroppedWhole) {
    mirror_ring_t* r = mirror_ring_create(8);
    ASSERT_NE(r, nullptr);
    const auto a = ramp(500, 0);
    ASSERT_TRUE(mirror_ring_write(r, a.data(), a.size()));
    // With 500 of 512 used, 13 do not fit: the whole chunk is refused, nothing is written and
    // dropped grows by 13.
    EXPECT_FALSE(mirror_ring_write(r, a.data(), 13));
    EXPECT_EQ(r->dropped.load(), 13u);
    EXPECT_EQ(mirror_ring_pending(r), 500u);
    // Exactly the 12 free slots fit, leaving the ring full with 512 pending.
    EXPECT_TRUE(mirror_ring_write(r, a.data(), 12));
    EXPECT_EQ(mirror_ring_pending(r), 512u);
    // Reset empties the ring and rewinds the read pointer but keeps the dropped count.
    mirror_ring_reset(r);
    EXPECT_EQ(mirror_ring_pending(r), 0u);
    EXPECT_EQ(mirror_ring_read_ptr(r), r->data);
    EXPECT_EQ(r->dropped.load(), 13u);
    mirror_ring_free(r);
}

TEST(MirrorRing, CreateFreeCyclesLeaveNothingBehind) {
    // Warm up once so lazily opened files (allocator, sanitizer) are counted.
    mirror_ring_free(mirror_ring_create(1000));
    const int fds = count_entries("/proc/self/fd");
    const int maps = count_lines("/proc/self/maps");
    for (int i = 0; i < 10000; ++i) {
        // Sizes cycle through 0, 1000 and 2000.
        mirror_ring_t* r = mirror_ring_create(static_cast<uint64_t>(i % 3) * 1000);
        ASSERT_NE(r, nullptr);
        mirror_ring_free(r);
    }
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
    // Descriptors must match exactly; the mapping count gets two lines of slack.
    EXPECT_LE(count_lines("/proc/self/maps"), maps + 2);
}

TEST(MirrorRing, FailedCreateReleasesEverything) {
    // With no descriptor to be had, no region can be created at any size.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int fds = count_entries("/proc/self/fd");
    rlimit none = saved;
    // A soft limit of 0 leaves no descriptor to open.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    mirror_ring_t* r = mirror_ring_create(1024);
    // The limit is restored before any check, so a failing assertion cannot leave the process
    // unable to open files.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(r, nullptr);
    mirror_ring_free(r);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}
