#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "reader/reader_private.hpp"

using namespace vx;
using namespace vx::reader;

TEST(Reader, ReplaceExtensionOnlyTouchesTheLastComponent) {
    EXPECT_EQ(replace_extension("a/b.c/cap.det", ".hdr"), "a/b.c/cap.hdr");
    EXPECT_EQ(replace_extension("a/b.c/cap", ".det"), "a/b.c/cap.det");
    EXPECT_EQ(replace_extension("cap.x.sigmf-data", ".sigmf-meta"), "cap.x.sigmf-meta");
    EXPECT_EQ(replace_extension(std::string(3000, 'p') + ".det", ".hdr"),
              std::string(3000, 'p') + ".hdr");
}

TEST(Reader, DaysFromCivilMatchesKnownDates) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(2024, 1, 2), 19724);
    EXPECT_EQ(days_from_civil(0, 1, 1), -719528);
    EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
}

TEST(Reader, DatetimeGrammar) {
    int64_t s;
    int32_t ns;
    ASSERT_EQ(parse_datetime("2024-01-02T03:04:05.000000001Z", &s, &ns), 0);
    EXPECT_EQ(s, 1704164645);
    EXPECT_EQ(ns, 1);
    ASSERT_EQ(parse_datetime("2024-01-02T03:04:05-05", &s, &ns), 0);
    EXPECT_EQ(s, 1704164645 + 5 * 3600);
    for (const char* bad : {"2024-01-02T03:04:05+05:3", "2024-01-00T03:04:05Z",
                            "2024-01-02T03:60:05Z", "2024-01-02T03:04:61Z", "2024-01-02T03:04Z",
                            "abcd-01-02T03:04:05Z", "2024-01-02T03:04:05+24:00", ""})
        EXPECT_EQ(parse_datetime(bad, &s, &ns), -1) << bad;
}

TEST(Reader, DatatypeGrammar) {
    uint32_t e, m, en;
    ASSERT_EQ(parse_datatype("ci8", &e, &m, &en), 0);
    EXPECT_EQ(e, (uint32_t)KYMO_ELEM_I8);
    EXPECT_EQ(en, (uint32_t)KYMO_ENDIAN_LE);
    ASSERT_EQ(parse_datatype("rf64_be", &e, &m, &en), 0);
    EXPECT_EQ(m, (uint32_t)KYMO_MODE_SCALAR);
    EXPECT_EQ(en, (uint32_t)KYMO_ENDIAN_BE);
    for (const char* bad : {"cu8", "ci", "f32", "Cf32", "ci64", ""})
        EXPECT_EQ(parse_datatype(bad, &e, &m, &en), -1) << bad;
}

TEST(Reader, CsvContentTest) {
    auto test = [](const char* s, int cols) {
        return csv_test(reinterpret_cast<const uint8_t*>(s), std::strlen(s), cols);
    };
    EXPECT_TRUE(test("\r\n0.5, -0.25\nxx", 2));
    EXPECT_TRUE(test(" 1 \t,\t2 \t", 2));
    EXPECT_TRUE(test("1", 1));
    EXPECT_FALSE(test("1", 2));
    EXPECT_FALSE(test("1,2,3", 2));
    EXPECT_FALSE(test("1;2", 2));
    EXPECT_FALSE(test("", 2));
    EXPECT_FALSE(test((std::string(300, ' ') + "1,2").c_str(), 2));
    const uint8_t with_nul[] = {'1', ',', '2', '\n', 0};
    EXPECT_FALSE(csv_test(with_nul, 5, 2));
}

TEST(Reader, MarkerDecodingSaturatesAndRefusesNonPositive) {
    uint8_t b[8];
    uint64_t size = 7;
    double v = -1.0;
    std::memcpy(b, &v, 8);
    EXPECT_FALSE(blue_marker(b, KYMO_ENDIAN_LE, &size));
    v = __builtin_nan("");
    std::memcpy(b, &v, 8);
    EXPECT_FALSE(blue_marker(b, KYMO_ENDIAN_LE, &size));
    v = 1e300;
    std::memcpy(b, &v, 8);
    ASSERT_TRUE(blue_marker(b, KYMO_ENDIAN_LE, &size));
    EXPECT_EQ(size, UINT64_MAX);
    v = 4096.0;
    uint8_t be[8];
    std::memcpy(b, &v, 8);
    for (int i = 0; i < 8; ++i) be[i] = b[7 - i];
    ASSERT_TRUE(blue_marker(be, KYMO_ENDIAN_BE, &size));
    EXPECT_EQ(size, 4096u);
}

TEST(Reader, ConversionOfEveryElementType) {
    const int16_t i16[] = {-32768, 16384};
    cf32 out[2];
    convert_samples(reinterpret_cast<const uint8_t*>(i16), 1, KYMO_ELEM_I16, KYMO_MODE_COMPLEX,
                    KYMO_ENDIAN_LE, out);
    EXPECT_EQ(out[0], cf32(-1.0f, 0.5f));
    const uint8_t be32[] = {0x80, 0, 0, 0, 0x40, 0, 0, 0};
    convert_samples(be32, 2, KYMO_ELEM_I32, KYMO_MODE_SCALAR, KYMO_ENDIAN_BE, out);
    EXPECT_EQ(out[0], cf32(-1.0f, 0.0f));
    EXPECT_EQ(out[1], cf32(0.5f, 0.0f));
    const double f64[] = {0.1, -3.0};
    convert_samples(reinterpret_cast<const uint8_t*>(f64), 1, KYMO_ELEM_F64, KYMO_MODE_COMPLEX,
                    KYMO_ENDIAN_LE, out);
    EXPECT_EQ(out[0], cf32(0.1f, -3.0f));
}

TEST(Reader, OpenRefusesBadArguments) {
    EXPECT_EQ(kymo_reader_open(nullptr, -1, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", 10, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", -2, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", 0, 2), nullptr);
    EXPECT_EQ(kymo_reader_open("/nonexistent/capture.raw", -1, 0), nullptr);
    EXPECT_EQ(kymo_reader_seek(nullptr, 0), -4);
    EXPECT_EQ(kymo_reader_seek_time(nullptr, 0.0), -4);
}
