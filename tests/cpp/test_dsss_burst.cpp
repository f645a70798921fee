// DSSS burst: acquisition chips, then each frame bit spread by the data code.
#include <gtest/gtest.h>

#include <vector>

#include "kymo/crc16.hpp"
#include "kymo/dsss_burst.hpp"

using namespace vx;
using Bits = std::vector<uint8_t>;

namespace {
// Asks for the length first, then writes into a buffer three bytes larger, expecting the writer to
// return exactly that length rather than fill the spare room.
Bits burst(const Bits& acq, uint64_t reps, const Bits& code, const Bits& sync, const Bits& payload,
           int crc) {
    const uint64_t n = kymo_dsss_burst_len(acq.size(), reps, code.size(), sync.data(), sync.size(),
                                           payload.data(), payload.size(), crc);
    Bits out(n + 3);
    const uint64_t got = kymo_dsss_burst(acq.data(), acq.size(), reps, code.data(), code.size(),
                                         sync.data(), sync.size(), payload.data(), payload.size(),
                                         crc, out.data(), out.size());
    EXPECT_EQ(got, n);
    out.resize(got);
    return out;
}
}  // namespace

TEST(DsssBurst, ChipsFollowTheFrame) {
    // Acquisition 1,0 repeated 3 times gives six chips; sync bit 1 then inverts code 0,1,1,0 to
    // 1,0,0,1; an empty payload adds no CRC bits despite crc = 1.
    EXPECT_EQ(burst({1, 0}, 3, {0, 1, 1, 0}, {1}, {}, 1), (Bits{1, 0, 1, 0, 1, 0, 1, 0, 0, 1}));
    // Chip values 3 and 2 come out as their low bits, 1 and 0.
    EXPECT_EQ(burst({3, 2}, 1, {}, {}, {}, 1), (Bits{1, 0}));  // only acquisition chips
    const Bits payload = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1};
    const Bits code = {0, 1, 1};
    const Bits b = burst({}, 0, code, {1, 0}, payload, 1);
    ASSERT_EQ(b.size(), 3u * (2 + 16 + 16));
    Bits frame = {1, 0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    const uint16_t crc = crc16_bits(payload.data(), payload.size());
    for (int i = 15; i >= 0; --i) frame.push_back(crc >> i & 1);
    for (size_t k = 0; k < frame.size(); ++k)
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(b[3 * k + j], code[j] ^ frame[k]) << k;
    EXPECT_EQ(burst({}, 0, code, {1, 0}, payload, 0).size(), 3u * 18);
}

TEST(DsssBurst, Refusals) {
    const Bits one = {1};
    EXPECT_EQ(kymo_dsss_burst_len(0, 0, 0, one.data(), 1, nullptr, 0, 1), 0u);  // no data code
    EXPECT_EQ(kymo_dsss_burst_len(0, 0, 0, nullptr, 0, one.data(), 1, 0), 0u);
    EXPECT_EQ(kymo_dsss_burst_len(0, 5, 4, nullptr, 0, nullptr, 0, 1), 0u);    // empty
    // UINT64_MAX acquisition chips repeated twice overflow the count and are refused.
    EXPECT_EQ(kymo_dsss_burst_len(UINT64_MAX, 2, 0, nullptr, 0, nullptr, 0, 0), 0u);  // overflow
    uint8_t out[4];
    // Five chips are needed but the output holds four, so the writer returns 0 instead of
    // truncating.
    EXPECT_EQ(kymo_dsss_burst(one.data(), 1, 5, nullptr, 0, nullptr, 0, nullptr, 0, 0, out, 4), 0u);
}
