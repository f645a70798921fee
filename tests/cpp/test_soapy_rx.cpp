// The SoapySDR receiver without SoapySDR: opening fails with one line naming
// what to install, and leaves nothing behind. (The receiver with a device is
// tested from Python against a test device module.)
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "live/soapy_rx.hpp"

using namespace vx;

TEST(SoapyRx, WithoutTheLibraryOpenNamesThePackagesInOneLine) {
    const char* names[] = {"libVexmorNoSuchSoapy.so", "libVexmorNoSuchSoapy.so.0"};
    const soapy_rx_settings s{names, 2, "driver=rtlsdr", 2.4e6, NAN, NAN, 1 << 20};
    std::string error;
    EXPECT_EQ(soapy_rx_open(s, error), nullptr);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    for (const char* package : {"Debian/Ubuntu: libsoapysdr0.8", "Fedora: SoapySDR",
                                "Homebrew: soapysdr"})
        EXPECT_NE(error.find(package), std::string::npos) << error;
}
