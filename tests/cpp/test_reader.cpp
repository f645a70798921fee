/*
 * Exercises the capture reader, first through its pure helpers (path extension replacement, day
 * counting, datetime and datatype grammar, CSV sniffing, BLUE size markers, sample conversion) and
 * then through files written into a temporary directory. File tests build captures with put and
 * blue_header, open them with kymo_reader_open and drain them with read_all, checking sample
 * counts, seeks and the reader's position. Opens that involve a FIFO run in a forked child under
 * an alarm, so an open that blocks fails the test instead of hanging it. Several checks read
 * reader fields directly, such as file_type, fs, position and follow_timeout_ms.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/reader_private.hpp"

using namespace vx;
using namespace vx::reader;

TEST(Reader, ReplaceExtensionOnlyTouchesTheLastComponent) {
    // Only the last component is changed: a dot in a directory is ignored, a missing extension is
    // appended, and of two suffixes only the final one is replaced.
    EXPECT_EQ(replace_extension("a/b.c/cap.det", ".hdr"), "a/b.c/cap.hdr");
    EXPECT_EQ(replace_extension("a/b.c/cap", ".det"), "a/b.c/cap.det");
    EXPECT_EQ(replace_extension("cap.x.sigmf-data", ".sigmf-meta"), "cap.x.sigmf-meta");
    EXPECT_EQ(replace_extension(std::string(3000, 'p') + ".det", ".hdr"),
              std::string(3000, 'p') + ".hdr");
}

TEST(Reader, DaysFromCivilMatchesKnownDates) {
    // Day counts are signed and zero at the epoch day; the cases cover the day before it, year 0
    // and a leap day in a year divisible by 400, so negative counts and the century leap rule are
    // both exercised.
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
    // Nine fractional digits give nanoseconds; Z means no offset.
    ASSERT_EQ(parse_datetime("2024-01-02T03:04:05.000000001Z", &s, &ns), 0);
    EXPECT_EQ(s, 1704164645);
    EXPECT_EQ(ns, 1);
    // An hours-only offset is accepted; -05 means local time runs 5 hours behind, so 5*3600 s are
    // added to reach the same absolute count.
    ASSERT_EQ(parse_datetime("2024-01-02T03:04:05-05", &s, &ns), 0);
    EXPECT_EQ(s, 1704164645 + 5 * 3600);
    // Refused: a one-digit offset minute, day 00, minute 60, second 61, a missing seconds field,
    // letters in the year, an offset of 24:00 and the empty string.
    for (const char* bad : {"2024-01-02T03:04:05+05:3", "2024-01-00T03:04:05Z",
                            "2024-01-02T03:60:05Z", "2024-01-02T03:04:61Z", "2024-01-02T03:04Z",
                            "abcd-01-02T03:04:05Z", "2024-01-02T03:04:05+24:00", ""})
        EXPECT_EQ(parse_datetime(bad, &s, &ns), -1) << bad;
}

TEST(Reader, DatatypeGrammar) {
    uint32_t e, m, en;
    // ci8 reads as complex i8, and with no suffix the order is little-endian; rf64_be below is
    // scalar and big-endian.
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
    // Passes the text's length and the expected column count to csv_test.
    auto test = [](const char* s, int cols) {
        return csv_test(reinterpret_cast<const uint8_t*>(s), std::strlen(s), cols);
    };
    // Leading blank lines are skipped and the later line xx does not change the verdict.
    EXPECT_TRUE(test("\r\n0.5, -0.25\nxx", 2));
    // Spaces and tabs around fields are allowed.
    EXPECT_TRUE(test(" 1 \t,\t2 \t", 2));
    EXPECT_TRUE(test("1", 1));
    EXPECT_FALSE(test("1", 2));
    // The column count must match exactly and ';' is no separator; an empty text, 300 leading
    // spaces and a NUL byte are refused.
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
    // A negative or NaN size is refused, 1e300 saturates to UINT64_MAX, and big-endian bytes
    // decode to the same 4096.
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
    // Reversing the bytes gives the big-endian encoding of the same double.
    for (int i = 0; i < 8; ++i) be[i] = b[7 - i];
    ASSERT_TRUE(blue_marker(be, KYMO_ENDIAN_BE, &size));
    EXPECT_EQ(size, 4096u);
}

TEST(Reader, ConversionOfEveryElementType) {
    const int16_t i16[] = {-32768, 16384};
    cf32 out[2];
    // One complex i16 sample: -32768 becomes -1.0 and 16384 becomes 0.5, a scale of 1/32768.
    convert_samples(reinterpret_cast<const uint8_t*>(i16), 1, KYMO_ELEM_I16, KYMO_MODE_COMPLEX,
                    KYMO_ENDIAN_LE, out);
    EXPECT_EQ(out[0], cf32(-1.0f, 0.5f));
    const uint8_t be32[] = {0x80, 0, 0, 0, 0x40, 0, 0, 0};
    // Two big-endian scalar i32 values: 0x80000000 gives -1.0, 0x40000000 gives 0.5, each with a
    // zero imaginary part.
    convert_samples(be32, 2, KYMO_ELEM_I32, KYMO_MODE_SCALAR, KYMO_ENDIAN_BE, out);
    EXPECT_EQ(out[0], cf32(-1.0f, 0.0f));
    EXPECT_EQ(out[1], cf32(0.5f, 0.0f));
    const double f64[] = {0.1, -3.0};
    // The two f64 components are narrowed to float.
    convert_samples(reinterpret_cast<const uint8_t*>(f64), 1, KYMO_ELEM_F64, KYMO_MODE_COMPLEX,
                    KYMO_ENDIAN_LE, out);
    EXPECT_EQ(out[0], cf32(0.1f, -3.0f));
}

TEST(Reader, OpenRefusesBadArguments) {
    // Refused: a null path, hints 10 and -2, a third argument of 2 and a missing file; seeks on a
    // null reader return -4.
    EXPECT_EQ(kymo_reader_open(nullptr, -1, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", 10, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", -2, 0), nullptr);
    EXPECT_EQ(kymo_reader_open("/dev/null", 0, 2), nullptr);
    EXPECT_EQ(kymo_reader_open("/nonexistent/capture.raw", -1, 0), nullptr);
    EXPECT_EQ(kymo_reader_seek(nullptr, 0), -4);
    EXPECT_EQ(kymo_reader_seek_time(nullptr, 0.0), -4);
}

// ---------------------------------------------------------------- files on disk

namespace {

// Creates a unique directory under /tmp and removes it with everything inside when the test ends;
// operator/ joins a child name onto it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vx_reader_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

void put(const std::string& path, const void* data, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // An empty write still leaves an empty file, since fopen with wb creates or truncates it.
    if (n != 0) fwrite(data, 1, n, f);
    fclose(f);
}

void put(const std::string& path, const std::string& text) { put(path, text.data(), text.size()); }

// Opens `path` in a child process that an alarm ends, so an open that blocks
// fails the test instead of hanging it. True when the open was refused.
bool refused_without_blocking(const std::string& path, int32_t hint = KYMO_READER_STYPE_AUTO) {
    // The child arms a 20 s alarm whose default action kills it, and exits 0 if the open was
    // refused, 1 if it succeeded.
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        kymo_reader_t* r = kymo_reader_open(path.c_str(), hint, 0);
        // _exit skips the child's copy of the test framework's exit handlers and buffered output.
        _exit(r == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << path << " blocked (ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    // True only on a normal exit with status 0, so a blocked open also reports false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A 512-byte BLUE header (little-endian, type-1000) with the given fields.
std::vector<uint8_t> blue_header(const char* format, double data_size, double data_start,
                                 int32_t detached = 0) {
    // Fields in native order: the 12 fixed bytes at 0, the detached flag at 12, data start at 32,
    // data size at 40, type 1000 at 48 and the two-character format at 52.
    std::vector<uint8_t> h(512, 0);
    std::memcpy(h.data(), "BLUEEEEIEEEI", 12);
    std::memcpy(h.data() + 12, &detached, 4);
    std::memcpy(h.data() + 32, &data_start, 8);
    std::memcpy(h.data() + 40, &data_size, 8);
    const int32_t type = 1000;
    std::memcpy(h.data() + 48, &type, 4);
    std::memcpy(h.data() + 52, format, 2);
    return h;
}

std::vector<cf32> read_all(kymo_reader_t* r, size_t block = 100) {
    std::vector<cf32> all, buf(block);
    // Reads block by block until a read returns 0, appending only the samples actually returned.
    for (size_t got; (got = kymo_reader_read(r, block, buf.data(), block)) != 0;)
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
    return all;
}

}  // namespace

TEST(ReaderFiles, OnlyRegularFilesOpen) {
    TempDir d;
    put(d / "cap.raw", std::string(16, '\0'));
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    // Only a regular file yields a FILE*; a FIFO, a directory, /dev/null and a missing path all
    // give null.
    FILE* f = open_regular(d / "cap.raw");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(open_regular(d / "fifo"), nullptr);  // returns at once: no writer needed
    EXPECT_EQ(open_regular(d.path), nullptr);
    EXPECT_EQ(open_regular("/dev/null"), nullptr);
    EXPECT_EQ(open_regular(d / "missing"), nullptr);
    EXPECT_TRUE(is_regular(d / "cap.raw"));
    EXPECT_FALSE(is_regular(d / "fifo"));
    EXPECT_FALSE(is_regular(d.path));
}

TEST(ReaderFiles, FifoCaptureAndSidecarsNeverBlock) {
    TempDir d;
    ASSERT_EQ(mkfifo((d / "live.raw").c_str(), 0600), 0);
    // Refused with the automatic hint and with hint 3 alike.
    EXPECT_TRUE(refused_without_blocking(d / "live.raw"));
    EXPECT_TRUE(refused_without_blocking(d / "live.raw", 3));
    // SigMF whose metadata is a FIFO, through either name
    put(d / "s.sigmf-data", std::string(16, '\0'));
    ASSERT_EQ(mkfifo((d / "s.sigmf-meta").c_str(), 0600), 0);
    // The data name finds its FIFO metadata sibling and is refused just as the metadata name is.
    EXPECT_TRUE(refused_without_blocking(d / "s.sigmf-data"));
    EXPECT_TRUE(refused_without_blocking(d / "s.sigmf-meta"));
    // a detached header whose payload is a FIFO
    const std::vector<uint8_t> h = blue_header("CF", 64.0, 0.0, 1);
    put(d / "b.hdr", h.data(), h.size());
    ASSERT_EQ(mkfifo((d / "b.det").c_str(), 0600), 0);
    // The detached header points at b.det, a FIFO, so the open is refused.
    EXPECT_TRUE(refused_without_blocking(d / "b.hdr"));
    // a raw capture whose sidecar is a FIFO opens as if it had none
    put(d / "r.raw", std::string(16, '\0'));
    ASSERT_EQ(mkfifo((d / "r.raw.sigmf-meta").c_str(), 0600), 0);
    // 16 zero bytes give 2 samples, 8 bytes each, and with the FIFO sidecar ignored no sample-rate
    // source is recorded.
    EXPECT_FALSE(refused_without_blocking(d / "r.raw"));
    kymo_reader_t* r = kymo_reader_open((d / "r.raw").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kymo_reader_num_samples(r), 2u);
    EXPECT_EQ(r->fs_source, (uint32_t)KYMO_FS_NONE);
    kymo_reader_close(r);
}

TEST(ReaderFiles, DetachedPayloadSkipsAFifoHeaderSibling) {
    TempDir d;
    const std::vector<uint8_t> h = blue_header("CF", 16.0, 0.0, 1);
    put(d / "c.prm", h.data(), h.size());
    const float payload[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    put(d / "c.det", payload, sizeof payload);
    ASSERT_EQ(mkfifo((d / "c.hdr").c_str(), 0600), 0);
    // The FIFO c.hdr is passed over and the header in c.prm is used; its 16 declared bytes are the
    // two cf32 samples below.
    EXPECT_FALSE(refused_without_blocking(d / "c.det"));
    kymo_reader_t* r = kymo_reader_open((d / "c.det").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_type, (uint32_t)KYMO_READER_BLUE);
    EXPECT_EQ(read_all(r), (std::vector<cf32>{{0.5f, -0.5f}, {0.25f, 1.0f}}));
    kymo_reader_close(r);
}

TEST(ReaderFiles, MalformedCsvRowEndsTheCapture) {
    TempDir d;
    // The second row has no number after the comma, so reading stops after the first row and the
    // last two rows are never returned.
    put(d / "rows.csv", "0.5,-0.25\n1e-3 , -\n3,4\n-1,1\n");
    kymo_reader_t* r = kymo_reader_open((d / "rows.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    cf32 buf[100];
    EXPECT_EQ(kymo_reader_read(r, 100, buf, 100), 1u);
    EXPECT_EQ(buf[0], cf32(0.5f, -0.25f));
    EXPECT_EQ(kymo_reader_read(r, 100, buf, 100), 0u);
    EXPECT_EQ(kymo_reader_read(r, 100, buf, 100), 0u);
    EXPECT_EQ(kymo_reader_num_samples(r), 1u);
    // Seeking past the single valid sample is refused and leaves position at 1; seeking to 0
    // rewinds for a second read.
    EXPECT_EQ(kymo_reader_seek(r, 2), -4);
    EXPECT_EQ(r->position, 1u);
    EXPECT_EQ(kymo_reader_seek(r, 0), 0);
    EXPECT_EQ(read_all(r).size(), 1u);
    kymo_reader_close(r);

    // counted before any read, and seeking past the malformed row first
    r = kymo_reader_open((d / "rows.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    // The count taken at open already stops at the malformed row, so the seek is refused before
    // any read.
    EXPECT_EQ(kymo_reader_seek(r, 2), -4);
    EXPECT_EQ(r->position, 0u);
    EXPECT_EQ(kymo_reader_num_samples(r), 1u);
    EXPECT_EQ(read_all(r, 1).size(), 1u);
    kymo_reader_close(r);
}

TEST(ReaderFiles, CsvCleanEndStaysOpenForAppendedRows) {
    TempDir d;
    put(d / "grow.csv", "1,2\n");
    kymo_reader_t* r = kymo_reader_open((d / "grow.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    cf32 buf[4];
    EXPECT_EQ(kymo_reader_read(r, 4, buf, 4), 1u);
    // Reaching the end after a complete row does not close the capture, unlike a malformed row.
    EXPECT_EQ(kymo_reader_read(r, 4, buf, 4), 0u);
    FILE* f = fopen((d / "grow.csv").c_str(), "ab");
    fputs("3,4\n", f);
    fclose(f);
    EXPECT_EQ(kymo_reader_read(r, 4, buf, 4), 1u);  // a clean end is not malformed
    EXPECT_EQ(buf[0], cf32(3.0f, 4.0f));
    kymo_reader_close(r);
}

TEST(ReaderFiles, CsvHeaderLineIsSkipped) {
    TempDir d;
    struct Case {
        const char* text;
        int32_t hint;
        std::vector<cf32> want;
    };
    // A non-numeric first line is a header and is skipped, blank lines and spaces included, with
    // hint 5 giving single-column samples; a header alone gives nothing, a second non-numeric line
    // ends the capture at once, and a malformed numeric first line is not taken as a header.
    const Case cases[] = {
        {"i,q\n0.5,-0.25\n1,2\n", KYMO_READER_STYPE_AUTO, {{0.5f, -0.25f}, {1.0f, 2.0f}}},
        {"\r\n\r\n I , Q \r\n3,4\r\n", KYMO_READER_STYPE_AUTO, {{3.0f, 4.0f}}},
        {"amplitude\n0.5\n", 5, {{0.5f, 0.0f}}},
        {"i,q", KYMO_READER_STYPE_AUTO, {}},
        {"i,q\n", KYMO_READER_STYPE_AUTO, {}},
        {"i,q\nx,y\n1,2\n", KYMO_READER_STYPE_AUTO, {}},
        {"1e-3 , -\n3,4\n", KYMO_READER_STYPE_AUTO, {}},
        {"", KYMO_READER_STYPE_AUTO, {}},
    };
    for (const Case& c : cases) {
        put(d / "h.csv", c.text);
        kymo_reader_t* r = kymo_reader_open((d / "h.csv").c_str(), c.hint, 0);
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_EQ(r->file_type, (uint32_t)KYMO_READER_CSV) << c.text;
        EXPECT_EQ(kymo_reader_num_samples(r), c.want.size()) << c.text;
        EXPECT_EQ(read_all(r), c.want) << c.text;
        if (!c.want.empty()) {
            // Seeking to 0 lands on the first data row, not the header.
            EXPECT_EQ(kymo_reader_seek(r, 0), 0);
            cf32 first;
            EXPECT_EQ(kymo_reader_read(r, 1, &first, 1), 1u);
            EXPECT_EQ(first, c.want[0]) << c.text;
        }
        kymo_reader_close(r);
    }
    // a first line too long for a header (binary bytes named .csv) is data
    put(d / "h.csv", std::string(70000, 'x') + "\n1,2\n");
    kymo_reader_t* r = kymo_reader_open((d / "h.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kymo_reader_num_samples(r), 0u);
    kymo_reader_close(r);
    put(d / "h.csv", std::string(60000, 'x') + "\n1,2\n");
    r = kymo_reader_open((d / "h.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(kymo_reader_num_samples(r), 1u);
    kymo_reader_close(r);
}

TEST(ReaderFiles, SigmfMetaPathOpensItsRecording) {
    TempDir d;
    const float payload[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    put(d / "rec.sigmf-data", payload, sizeof payload);
    // Opening the metadata name reads the recording in rec.sigmf-data and takes fs from
    // core:sample_rate.
    put(d / "rec.sigmf-meta",
        R"({"global": {"core:datatype": "cf32_le", "core:sample_rate": 1000}, "captures": []})");
    kymo_reader_t* r = kymo_reader_open((d / "rec.sigmf-meta").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_type, (uint32_t)KYMO_READER_SIGMF);
    EXPECT_EQ(r->fs, 1000.0);
    EXPECT_EQ(read_all(r), (std::vector<cf32>{{0.5f, -0.5f}, {0.25f, 1.0f}}));
    kymo_reader_close(r);
    // a sidecar names the headerless capture it describes
    const int16_t iq[2] = {16384, -32768};
    put(d / "cap.raw", iq, sizeof iq);
    // The sidecar name is the capture name plus .sigmf-meta, and the capture opens as raw.
    put(d / "cap.raw.sigmf-meta", R"({"global": {"core:datatype": "ci16_le"}})");
    r = kymo_reader_open((d / "cap.raw.sigmf-meta").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_type, (uint32_t)KYMO_READER_RAW);
    EXPECT_EQ(read_all(r), (std::vector<cf32>{{0.5f, -1.0f}}));
    kymo_reader_close(r);
    // Metadata with no recording beside it is refused.
    put(d / "alone.sigmf-meta", R"({"global": {"core:datatype": "cf32_le"}})");
    EXPECT_EQ(kymo_reader_open((d / "alone.sigmf-meta").c_str(), KYMO_READER_STYPE_AUTO, 0),
              nullptr);
}

TEST(ReaderFiles, FinishedBlueCountIsBoundedByTheFile) {
    TempDir d;
    // Each declared size, from 1e6 bytes to infinity, exceeds the 64-byte payload, so the count is
    // 64 / 8 = 8 samples; a seek to 8 is allowed, to 9 refused, and from 2 six samples remain.
    for (double declared : {1e300, HUGE_VAL, 1e6, 0x1p64}) {
        std::vector<uint8_t> file = blue_header("CF", declared, 512.0);
        const float payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        const uint8_t* p = reinterpret_cast<const uint8_t*>(payload);
        file.insert(file.end(), p, p + 64);
        put(d / "big.blue", file.data(), file.size());
        kymo_reader_t* r = kymo_reader_open((d / "big.blue").c_str(), KYMO_READER_STYPE_AUTO, 0);
        ASSERT_NE(r, nullptr) << declared;
        EXPECT_EQ(kymo_reader_num_samples(r), 8u) << declared;
        EXPECT_EQ(kymo_reader_seek(r, 9), -4);
        EXPECT_EQ(kymo_reader_seek(r, 8), 0);
        EXPECT_EQ(kymo_reader_seek(r, 2), 0);
        EXPECT_EQ(read_all(r).size(), 6u);
        kymo_reader_close(r);
    }
}

TEST(ReaderFiles, CsvFollowTakesWholeRowsOnly) {
    TempDir d;
    // The second row is unfinished.
    put(d / "live.csv", "1,2\n3,");
    kymo_reader_t* r = kymo_reader_open((d / "live.csv").c_str(), KYMO_READER_STYPE_AUTO, 0);
    ASSERT_NE(r, nullptr);
    // A 1 ms wait keeps each follow read that finds nothing short.
    r->follow_timeout_ms = 1;
    cf32 buf[8];
    EXPECT_EQ(kymo_reader_read_follow(r, 8, buf, 8), 1u);
    EXPECT_EQ(buf[0], cf32(1.0f, 2.0f));
    EXPECT_EQ(kymo_reader_read_follow(r, 8, buf, 8), 0u);  // "3," is still being written
    // get_ending reads 2 while the last row is unfinished and 1 once a malformed row has ended the
    // capture.
    EXPECT_EQ(kymo_reader_get_ending(r), 2u);
    FILE* f = fopen((d / "live.csv").c_str(), "ab");
    fputs("4", f);
    fclose(f);
    // Without its newline 3,4 is not yet whole, so it is not taken.
    EXPECT_EQ(kymo_reader_read_follow(r, 8, buf, 8), 0u);  // "3,4" may yet grow
    f = fopen((d / "live.csv").c_str(), "ab");
    fputs("\n;\n", f);
    fclose(f);
    // The newline completes 3,4, and the following ';' line is malformed.
    EXPECT_EQ(kymo_reader_read_follow(r, 8, buf, 8), 1u);
    EXPECT_EQ(buf[0], cf32(3.0f, 4.0f));
    EXPECT_EQ(kymo_reader_read_follow(r, 8, buf, 8), 0u);  // ';' is malformed: the end
    EXPECT_EQ(kymo_reader_get_ending(r), 1u);
    EXPECT_EQ(r->position, 2u);
    EXPECT_EQ(kymo_reader_num_samples(r), 2u);
    kymo_reader_close(r);
}

TEST(ReaderFiles, InterleavedChannelsReadOneAtATimeInsideHeaderAndTrailer) {
    TempDir d;
    // two ci8 channels; 3 header bytes, 2 frames, a partial frame, 2 trailing bytes
    const int8_t bytes[] = {9, 9, 9, 64, 0, 0, 64, -128, 0, 0, -128, 1, 2, 3, 7, 7};
    put(d / "rec.sigmf-data", bytes, sizeof bytes);
    put(d / "rec.sigmf-meta",
        R"({"global": {"core:datatype": "ci8", "core:num_channels": 2,
            "core:trailing_bytes": 2, "core:sample_rate": 10},
            "captures": [{"core:header_bytes": 3}]})");
    const std::vector<std::vector<cf32>> channels = {{{0.5f, 0.0f}, {-1.0f, 0.0f}},
                                                     {{0.0f, 0.5f}, {0.0f, -1.0f}}};
    for (uint32_t k = 0; k < 2; ++k) {
        kymo_reader_t* r = kymo_reader_open((d / "rec.sigmf-data").c_str(), KYMO_READER_STYPE_AUTO,
                                            0, k);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(kymo_reader_num_samples(r), 2u);
        // The 3-byte partial frame is reported as trailing, apart from the 2 declared trailing
        // bytes.
        EXPECT_EQ(kymo_reader_get_trailing_bytes(r), 3u);  // the partial frame
        EXPECT_EQ(read_all(r, 1), channels[k]);
        EXPECT_EQ(kymo_reader_seek(r, 1), 0);
        EXPECT_EQ(read_all(r), std::vector<cf32>(channels[k].begin() + 1, channels[k].end()));
        // Sample 3 lies past the two frames and is refused.
        EXPECT_NE(kymo_reader_seek(r, 3), 0);
        // 0.2 s at 10 Hz is sample 2, the end, which is accepted.
        EXPECT_EQ(kymo_reader_seek_time(r, 0.2), 0);
        EXPECT_EQ(r->position, 2u);
        kymo_reader_close(r);
    }
    // Channel 2 does not exist when there are 2 channels.
    EXPECT_EQ(kymo_reader_open((d / "rec.sigmf-data").c_str(), KYMO_READER_STYPE_AUTO, 0, 2),
              nullptr);
    put(d / "bad.sigmf-data", bytes, sizeof bytes);
    // A zero or fractional channel count and negative trailing bytes each make the open fail.
    for (const char* layout : {R"("core:num_channels": 0)", R"("core:num_channels": 1.5)",
                               R"("core:trailing_bytes": -2)"}) {
        put(d / "bad.sigmf-meta", std::string(R"({"global": {"core:datatype": "ci8", )") +
                                      layout + "}}");
        EXPECT_EQ(kymo_reader_open((d / "bad.sigmf-data").c_str(), KYMO_READER_STYPE_AUTO, 0),
                  nullptr) << layout;
    }
}
