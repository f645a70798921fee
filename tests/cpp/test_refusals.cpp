// Each core's <prefix>_check and its create agree: a create refuses exactly the
// arguments its check refuses (memory permitting), and the check's sentence
// names the parameter at fault.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "delay/delay_core.hpp"
#include "detector/carrier_acq_core.hpp"
#include "filter/boxcar.hpp"
#include "filter/fir.hpp"
#include "kymo/gold.hpp"
#include "kymo/pn.hpp"
#include "kymo/synth.hpp"

using namespace vx;

namespace {

// Drives each core's check and its create over tables of argument rows through one helper that
// compares three verdicts: the check with a refusal record, a create that frees what it built, and
// the check again with no record. All three must agree with whether the row names a parameter.
// Rows with an empty parameter must be accepted. Every other row must be refused with a sentence
// that starts with that parameter's name and a space. Each create lambda frees its result, null
// included, before reporting whether it got one.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// `creates()` builds and frees a core, true when it was built; `check(why)` is
// the core's check on the same arguments. `param` is the parameter a refusal
// must name first, empty for arguments that must be accepted.
template <class Creates, class Check>
void agree(const std::string& param, Creates creates, Check check) {
    // The record is read whether the check accepts or refuses; on acceptance its text must come
    // back empty.
    refusal_t why;
    const bool accepted = check(&why);
    // Acceptance is expected exactly when the row names no parameter; the sentence is printed so a
    // failing row shows what the check said.
    EXPECT_EQ(accepted, param.empty()) << param << ": " << why.text;
    EXPECT_EQ(creates(), accepted) << param;
    // A null record must give the same verdict. The sentence test that follows is a prefix match:
    // rfind at position 0 succeeds only at the start, and the trailing space keeps "seed" from
    // matching "seed_a".
    EXPECT_EQ(check(nullptr), accepted);  // the same verdict without a sentence
    if (accepted) EXPECT_STREQ(why.text, "");
    else EXPECT_EQ(std::string(why.text).rfind(param + " ", 0), 0u) << why.text;
}

// One carrier acquisition row. template_len is both passed to the check and used as the length of
// a template of ones handed to create.
struct AcqCase {
    std::string param;
    double fs, rs, res;
    uint64_t zero_pad, template_len;
    double pfa, pd, snr;
};

}  // namespace

TEST(Refusals, CarrierAcquisition) {
    // Each refused row changes one argument of the first accepted row. The 8e9 row must name
    // resolution_hz rather than sample_rate_hz, so the sample rate test accepts 8e9. Template
    // length 511 is refused while 512 is accepted.
    const std::vector<AcqCase> cases = {
        {"", 8000, 1000, 0, 4, 0, 1e-3, 0.9, 2},
        {"", 8000, 1000, 0, 4, 512, 1e-3, 0.9, 2},  // 80 samples padded to 512
        {"sample_rate_hz", 0, 1000, 0, 4, 0, 1e-3, 0.9, 2},
        {"sample_rate_hz", kInf, 1000, 0, 4, 0, 1e-3, 0.9, 2},
        {"symbol_rate_hz", 8000, kNaN, 0, 4, 0, 1e-3, 0.9, 2},
        {"pfa", 8000, 1000, 0, 4, 0, 0, 0.9, 2},
        {"pd", 8000, 1000, 0, 4, 0, 1e-3, 1, 2},
        {"design_snr", 8000, 1000, 0, 4, 0, 1e-3, 0.9, -1},
        {"resolution_hz", 8000, 1000, kNaN, 4, 0, 1e-3, 0.9, 2},
        {"resolution_hz", 8e9, 1000, 1, 4, 0, 1e-3, 0.9, 2},
        {"zero_pad", 8000, 1000, 0, 0, 0, 1e-3, 0.9, 2},
        {"zero_pad", 8000, 1000, 0, uint64_t{1} << 40, 0, 1e-3, 0.9, 2},
        {"psd_template", 8000, 1000, 0, 4, 511, 1e-3, 0.9, 2},
    };
    for (const AcqCase& c : cases) {
        // Built per row so create sees exactly template_len entries; length 0 gives an empty
        // vector.
        const std::vector<float> tmpl(c.template_len, 1.0f);
        agree(
            c.param,
            [&] {
                // The arguments the check never sees (the 0, 0.0f, true and 10 here) are fixed, so
                // they must suit every row, or create would refuse rows the check accepts.
                carrier_acq_t* a = carrier_acq_create(c.fs, c.rs, c.res, c.zero_pad, 0, 0.0f,
                                                      tmpl.data(), c.template_len, c.pfa, c.pd,
                                                      c.snr, true, 10);
                // The pointer is only compared with null after the free, never dereferenced.
                carrier_acq_free(a);
                return a != nullptr;
            },
            [&](refusal_t* why) {
                return carrier_acq_check(c.fs, c.rs, c.res, c.zero_pad, c.template_len, c.pfa,
                                         c.pd, c.snr, why);
            });
    }
}

TEST(Refusals, CodesAndSynthesiser) {
    struct Pn { std::string param; uint64_t seed; uint32_t length; };
    // Lengths 1 and 64 are accepted and 0 and 65 refused, bracketing the accepted range; seed 0 is
    // refused.
    for (const Pn& c : std::vector<Pn>{{"", 1, 1}, {"", 5, 64}, {"length", 1, 0},
                                       {"length", 1, 65}, {"seed", 0, 7}})
        agree(c.param,
              [&] {
                  // pn_check takes only seed and length, so the fixed polynomial and mode must be
                  // accepted by create on every row.
                  pn_t* p = pn_create(0x41, c.seed, c.length, PN_GALOIS);
                  pn_destroy(p);
                  return p != nullptr;
              },
              [&](refusal_t* why) { return pn_check(c.seed, c.length, why); });

    struct GoldCase { std::string param; uint64_t seed_a, seed_b; uint32_t length; };
    // Each refused row has exactly one faulty argument, so the prefix test also shows which seed
    // the check blames.
    for (const GoldCase& c : std::vector<GoldCase>{{"", 1, 1, 64}, {"length", 1, 1, 0},
                                                   {"seed_a", 0, 1, 10}, {"seed_b", 1, 0, 10}})
        agree(c.param,
              [&] {
                  // The two fixed arguments are not passed to gold_check, so create must accept
                  // them for every row.
                  gold_t* g = gold_create(934, c.seed_a, 567, c.seed_b, c.length);
                  gold_destroy(g);
                  return g != nullptr;
              },
              [&](refusal_t* why) { return gold_check(c.seed_a, c.seed_b, c.length, why); });

    struct Synth { std::string param; uint32_t type, length; uint64_t poly; };
    // Which pn_length is accepted depends on the type. BPSK accepts 7 but refuses 1, TONE accepts
    // 1, and PN accepts 1 with poly 1 but refuses 65 with poly 3.
    const std::vector<Synth> synths = {
        {"", KYMO_SYNTH_BPSK, 7, 0}, {"", KYMO_SYNTH_TONE, 1, 0}, {"", KYMO_SYNTH_PN, 1, 1},
        {"pn_length", KYMO_SYNTH_BPSK, 1, 0}, {"pn_length", KYMO_SYNTH_QPSK, 65, 0},
        {"pn_length", KYMO_SYNTH_PN, 65, 3}};
    for (const Synth& c : synths)
        agree(c.param,
              [&] {
                  // Only type, length and poly reach the check; every other create argument is
                  // held fixed.
                  kymo_synth_t* s = kymo_synth_create(c.type, 1e6, 0.0, 100.0, 0, 1, 8, c.length,
                                                      c.poly, PN_GALOIS, 0.0);
                  kymo_synth_destroy(s);
                  return s != nullptr;
              },
              [&](refusal_t* why) { return kymo_synth_check(c.type, c.length, c.poly, why); });
}

TEST(Refusals, FiltersAndDelay) {
    const cf32 taps[2] = {cf32(1.0f, 0.0f), cf32(0.5f, 0.0f)};
    // A count of 0 must be refused naming "taps"; 2 matches the array above and must be accepted.
    for (uint64_t n : {uint64_t{0}, uint64_t{2}})
        agree(n == 0 ? "taps" : "",
              [&] {
                  fir_t* f = fir_create(taps, n);
                  fir_free(f);
                  return f != nullptr;
              },
              [&](refusal_t* why) { return fir_check(n, why); });
    // Both ends of the accepted range are tried, so a BOXCAR_MAX_LEN filter is really allocated; 0
    // and one past the maximum are refused.
    for (uint64_t len : {uint64_t{0}, uint64_t{1}, BOXCAR_MAX_LEN, BOXCAR_MAX_LEN + 1})
        agree(len == 0 || len > BOXCAR_MAX_LEN ? "len" : "",
              [&] {
                  boxcar_t* b = boxcar_create(len, 1.0);
                  boxcar_free(b);
                  return b != nullptr;
              },
              [&](refusal_t* why) { return boxcar_check(len, why); });
    // Zero and 1000 taps are accepted. 1 << 62 and the all-ones value lie above the 1 << 58 line
    // and must be refused naming num_taps.
    for (uint64_t taps_n : {uint64_t{0}, uint64_t{1000}, uint64_t{1} << 62, ~uint64_t{0}})
        agree(taps_n > (uint64_t{1} << 58) ? "num_taps" : "",
              [&] {
                  delay_t* d = delay_create(taps_n);
                  delay_free(d);
                  return d != nullptr;
              },
              [&](refusal_t* why) { return delay_check(taps_n, why); });
}
