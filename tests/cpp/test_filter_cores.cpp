// Internal behaviour of the filter, delay and blob cores that Python cannot reach.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "core/blob.hpp"
#include "core/numerics.hpp"
#include "delay/delay_core.hpp"
#include "filter/boxcar.hpp"
#include "filter/fir.hpp"
#include "filter/fir_kernel.hpp"
#include "filter/kaiser.hpp"

using namespace vx;

namespace {

// Seeded standard normal floats, so each seed repeats its sequence.
std::vector<float> random_floats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist;
    std::vector<float> v(n);
    for (float& f : v) f = dist(rng);
    return v;
}

// Sequential float32 reference: every lane sums its products in tap order.
std::vector<float> real_kernel_reference(const std::vector<float>& h, const std::vector<float>& x,
                                         size_t n) {
    // Lane j reads every second float from x[j], so interleaved complex data is filtered per
    // component; tap 0 meets the newest value x[j + 2(T - 1)], and x must hold n + 2(T - 1)
    // floats.
    const size_t T = h.size();
    std::vector<float> y(n);
    for (size_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (size_t k = 0; k < T; ++k) acc += h[k] * x[j + 2 * (T - 1 - k)];
        y[j] = acc;
    }
    return y;
}

}  // namespace

TEST(FirKernel, RealPathIsBitIdenticalToSequentialSumForEveryTail) {
    // Tap counts and lengths sit on and beside 8 and 64, and outputs must equal the sequential
    // float sum exactly, which fixes the order of additions.
    for (size_t taps : {1u, 2u, 7u, 64u, 65u}) {
        for (size_t n : {1u, 7u, 8u, 63u, 64u, 65u, 200u}) {
            auto h = random_floats(taps, 1);
            auto x = random_floats(n + 2 * (taps - 1), 2);
            std::vector<float> y(n);
            fir_kernel_real(h.data(), taps, x.data(), y.data(), n);
            EXPECT_EQ(y, real_kernel_reference(h, x, n)) << taps << " taps, " << n << " floats";
        }
    }
}

TEST(FirKernel, ComplexPathMatchesDoublePrecisionProduct) {
    const size_t taps = 33, ns = 150;
    auto h = random_floats(2 * taps, 3);
    auto x = random_floats(2 * (ns + taps - 1), 4);
    std::vector<float> r(x.size());
    // r holds x times i: for a + bi it stores -b + ai, passed as the kernel's second input.
    for (size_t i = 0; i < x.size() / 2; ++i) {
        r[2 * i] = -x[2 * i + 1];
        r[2 * i + 1] = x[2 * i];
    }
    std::vector<float> y(2 * ns);
    // The count is in floats, two per output sample.
    fir_kernel_complex(h.data(), taps, x.data(), r.data(), y.data(), 2 * ns);
    for (size_t i = 0; i < ns; ++i) {
        std::complex<double> acc;
        for (size_t k = 0; k < taps; ++k) {
            // Tap k multiplies sample i + taps - 1 - k, so tap 0 meets the newest sample of output
            // i's window.
            const size_t s = i + taps - 1 - k;
            acc += std::complex<double>(h[2 * k], h[2 * k + 1]) *
                   std::complex<double>(x[2 * s], x[2 * s + 1]);
        }
        EXPECT_NEAR(y[2 * i], acc.real(), 1e-4);
        EXPECT_NEAR(y[2 * i + 1], acc.imag(), 1e-4);
    }
}

TEST(Fir, CreateRefusesNullAndEmptyTaps) {
    const cf32 one{1, 0};
    const float onef = 1;
    EXPECT_EQ(fir_create(nullptr, 3), nullptr);
    EXPECT_EQ(fir_create(&one, 0), nullptr);
    EXPECT_EQ(fir_create_real(nullptr, 3), nullptr);
    EXPECT_EQ(fir_create_real(&onef, 0), nullptr);
    fir_free(nullptr);
}

TEST(Fir, ExecuteRefusesNullAndEmptyWithoutTouchingState) {
    const float taps[2] = {1, 1};
    fir_t* f = fir_create_real(taps, 2);
    cf32 x[1] = {{3, 0}}, y[1];
    // With taps {1, 1} each output is the current plus the previous sample; refused calls return 0
    // without taking input, so feeding 0 next yields 0 + 3 = 3.
    EXPECT_EQ(fir_execute(f, x, 1, y), 1u);
    EXPECT_EQ(fir_execute(f, nullptr, 1, y), 0u);
    EXPECT_EQ(fir_execute(f, x, 1, nullptr), 0u);
    EXPECT_EQ(fir_execute(f, x, 0, y), 0u);
    cf32 zero[1] = {{0, 0}};
    EXPECT_EQ(fir_execute(f, zero, 1, y), 1u);
    EXPECT_EQ(y[0], cf32(3, 0));  // history still held the 3
    fir_free(f);
}

TEST(Fir, InPlaceExecutionMatchesSeparateBuffers) {
    const float taps[3] = {0.5f, -1.0f, 2.0f};
    fir_t* a = fir_create_real(taps, 3);
    fir_t* b = fir_create_real(taps, 3);
    std::vector<cf32> x(100), y(100);
    for (size_t i = 0; i < x.size(); ++i) x[i] = cf32(float(i), -float(i));
    fir_execute(a, x.data(), x.size(), y.data());
    fir_execute(b, x.data(), x.size(), x.data());
    // Writing output over input must give the same values as separate buffers.
    EXPECT_EQ(x, y);
    fir_free(a);
    fir_free(b);
}

TEST(Fir, SetStateChecksHeaderAndLength) {
    const cf32 taps[3] = {{1, 0}, {2, 0}, {3, 0}};
    fir_t* f = fir_create(taps, 3);
    std::vector<uint8_t> blob(fir_state_bytes(f));
    fir_get_state(f, blob.data());
    // A blob must have the exact size; one byte short or a null pointer is refused with -4.
    EXPECT_EQ(fir_set_state(f, blob.data(), blob.size()), 0);
    EXPECT_EQ(fir_set_state(f, blob.data(), blob.size() - 1), -4);
    EXPECT_EQ(fir_set_state(f, nullptr, blob.size()), -4);
    blob[8] ^= 1;  // length field
    EXPECT_EQ(fir_set_state(f, blob.data(), blob.size()), -4);
    fir_free(f);
}

TEST(Fir, RepeatedCreateFreeAndGrowthAreClean) {
    const float taps[4] = {1, 2, 3, 4};
    std::vector<cf32> x(5000), y(5000);
    // 2000 filters are created, fed 1 to 2000 samples and freed; there are no expectations, so the
    // test passes if nothing fails.
    for (int i = 0; i < 2000; ++i) {
        fir_t* f = fir_create_real(taps, 4);
        fir_execute(f, x.data(), 1 + (i % 5000), y.data());
        fir_free(f);
    }
}

TEST(Boxcar, StepsEqualRepeatedStep) {
    boxcar_t* a = boxcar_create(5, 0.7);
    boxcar_t* b = boxcar_create(5, 0.7);
    auto raw = random_floats(2 * 300, 5);
    std::vector<cf32> x(300), y(300);
    // 600 floats are copied as 300 interleaved complex samples.
    std::memcpy(static_cast<void*>(x.data()), raw.data(), raw.size() * sizeof(float));
    boxcar_steps(a, x.data(), y.data(), x.size());
    // Bulk stepping must equal one-at-a-time stepping exactly.
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(boxcar_step(b, x[i]), y[i]) << i;
    boxcar_free(a);
    boxcar_free(b);
}

TEST(Boxcar, BlobLayoutIsFieldByField) {
    boxcar_t* b = boxcar_create(3, 2.0);
    boxcar_step(b, cf32(1, -1));
    std::vector<uint8_t> blob(boxcar_state_bytes(b));
    // The 576-byte blob pins each field's offset and width: arguments 3 and 2.0 at 16 and 40,
    // their quotient 2/3 as a float at 48, the pushed sample 1 - i at 52 and 56.
    ASSERT_EQ(blob.size(), 576u);
    boxcar_get_state(b, blob.data());
    EXPECT_EQ(std::memcmp(blob.data(), "BOXC", 4), 0);
    EXPECT_EQ(blob::get_u64(&blob[16]), 3u);
    EXPECT_EQ(blob::get_u64(&blob[24]), 1u);
    EXPECT_EQ(blob::get_f64(&blob[40]), 2.0);
    EXPECT_EQ(blob::get_f32(&blob[48]), static_cast<float>(2.0 / 3.0));
    EXPECT_EQ(blob::get_f32(&blob[52]), 1.0f);
    EXPECT_EQ(blob::get_f32(&blob[56]), -1.0f);
    EXPECT_EQ(blob::get_f32(&blob[60]), 1.0f);
    EXPECT_EQ(blob::get_u32(&blob[572]), 0u);
    boxcar_free(b);
}

TEST(Delay, CreateRefusesUnrepresentableCapacity) {
    // Capacities above 2^63, and 2^60 whose byte size would need 2^65, are refused.
    EXPECT_EQ(delay_create((uint64_t{1} << 63) + 1), nullptr);
    EXPECT_EQ(delay_create(UINT64_MAX), nullptr);
    EXPECT_EQ(delay_create(uint64_t{1} << 60), nullptr);  // 32 * capacity overflows
    delay_free(nullptr);
}

TEST(Delay, MirrorInvariantHoldsAfterManyPushes) {
    delay_t* d = delay_create(6);
    for (int i = 0; i < 100; ++i) {
        delay_push(d, cf64(i, -i));
        // buf keeps its second half equal to its first after every push, so a window of up to
        // capacity samples reads without wrapping; head stays below capacity.
        for (uint64_t j = 0; j < d->capacity; ++j) ASSERT_EQ(d->buf[j], d->buf[j + d->capacity]);
        ASSERT_LT(d->head, d->capacity);
    }
    cf64 win[6];
    ASSERT_EQ(delay_ptr(d, 6, win, 6), 6u);
    // The window lists newest first: 99, 98, ..., 94 after 100 pushes.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(win[k], cf64(99 - k, -(99 - k)));
    EXPECT_EQ(delay_ptr(d, 6, win, 2), 2u);  // bounded by the destination
    delay_free(d);
}

TEST(Kaiser, WindowShapeAndBesselSeries) {
    EXPECT_DOUBLE_EQ(bessel_i0(0.0), 1.0);
    EXPECT_NEAR(bessel_i0(1.0), 1.2660658777520084, 1e-15);
    EXPECT_NEAR(bessel_i0(5.0), 27.239871823604442, 1e-12);
    float one[1];
    // A one-point window is 1 whatever the shape parameter.
    kaiser_window(one, 1, 7.0f);
    EXPECT_EQ(one[0], 1.0f);
    std::vector<float> w(9);
    kaiser_window(w.data(), w.size(), 5.0f);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], w[w.size() - 1 - i]);
    // The ends equal 1 / I0(5) and the centre of nine points is 1, with the shape symmetric.
    EXPECT_EQ(w[0], static_cast<float>(1.0 / bessel_i0(5.0)));
    EXPECT_NEAR(w[4], 1.0f, 1e-7);
}

TEST(Kaiser, LengthEstimateSaturatesInsteadOfWrapping) {
    // A first argument of 0 gives 0 taps; a gap of 1e-300 between the last two arguments saturates
    // above 2^61 instead of wrapping, and NaN yields 2.
    EXPECT_EQ(kaiser_num_taps(0, 60, 0.2, 0.3), 0u);
    EXPECT_EQ(kaiser_num_taps(1, 60, 0.2, 0.3), 38u);
    const uint64_t huge = kaiser_num_taps(1, 60, 0.2, 0.2 + 1e-300);
    EXPECT_GT(huge, uint64_t{1} << 61);
    EXPECT_EQ(kaiser_num_taps(1, 60, 0.2, std::nan("")), 2u);
}

TEST(Blob, HeaderChecks) {
    uint8_t b[32] = {};
    blob::write_header(b, "TEST", 3, 32);
    EXPECT_TRUE(blob::header_ok(b, 32, "TEST", 3, 32));
    EXPECT_FALSE(blob::header_ok(b, 31, "TEST", 3, 32));
    EXPECT_FALSE(blob::header_ok(b, 32, "TESX", 3, 32));
    EXPECT_FALSE(blob::header_ok(b, 32, "TEST", 2, 32));
    // Changing a header byte after the magic must also fail the check.
    b[6] = 2;
    EXPECT_FALSE(blob::header_ok(b, 32, "TEST", 3, 32));
}
