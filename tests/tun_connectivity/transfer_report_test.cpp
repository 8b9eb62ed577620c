#include "tun_connectivity/transfer_report.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

namespace tun_connectivity {
namespace {

TEST(ParseTransferReport, ReadsFiveWellFormedFields) {
    struct Case {
        std::string output;
        TransferReport expected;
    };
    const Case cases[] = {
        {"204 0.012 0.034 0.100 0.150", {204, 0.012, 0.034, 0.100, 0.150}},
        {"000 0.000000 0.000000 0.000000 3.001234", {0, 0, 0, 0, 3.001234}},
        {"  200\t1 2\n3 \f4.5\r\n", {200, 1, 2, 3, 4.5}},
        {"999 .5 1. 0 123456789012", {999, 0.5, 1, 0, 123456789012.0}},
        {"204 0.1234567890 0 0 0", {204, 0.123456789, 0, 0, 0}},  // a timing of 12 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const auto report = parse_transfer_report(c.output);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->http_code, c.expected.http_code);
        EXPECT_DOUBLE_EQ(report->time_namelookup, c.expected.time_namelookup);
        EXPECT_DOUBLE_EQ(report->time_connect, c.expected.time_connect);
        EXPECT_DOUBLE_EQ(report->time_appconnect, c.expected.time_appconnect);
        EXPECT_DOUBLE_EQ(report->time_total, c.expected.time_total);
    }
}

TEST(ParseTransferReport, ReadsTimingsToTheNearestDouble) {
    // Bit for bit what the standard library's exact reading gives, on decimals that no double
    // holds exactly and that a rounding error of one unit in the last place would betray.
    const std::string timings[] = {"0.1", "2.675", "0.0005", "0.3000000004", "1.0000000001",
                                   "99999.999995", "123456789012", "0.0000000001"};
    for (const std::string& timing : timings) {
        SCOPED_TRACE(timing);
        double expected = 0;
        std::from_chars(timing.data(), timing.data() + timing.size(), expected);
        const auto report = parse_transfer_report("204 " + timing + " 0 0 " + timing);
        ASSERT_TRUE(report.has_value());
        EXPECT_EQ(report->time_namelookup, expected);
        EXPECT_EQ(report->time_total, expected);
    }
}

TEST(ParseTransferReport, AnythingElseIsUnparsed) {
    const std::string cases[] = {
        "",
        "204 0.1 0.2 0.3",          // four fields
        "204 0.1 0.2 0.3 0.4 0.5",  // six fields
        "20 0.1 0.2 0.3 0.4",       // status of two digits
        "2040 0.1 0.2 0.3 0.4",
        "2a4 0.1 0.2 0.3 0.4",
        "+04 0.1 0.2 0.3 0.4",
        "204 0.12345678901 0 0 0",  // a timing of 13 bytes
        "204 -0.1 0.2 0.3 0.4",
        "204 1e3 0.2 0.3 0.4",
        "204 inf 0.2 0.3 0.4",
        "204 nan 0.2 0.3 0.4",
        "204 . 0.2 0.3 0.4",
        "204 1.2.3 0.2 0.3 0.4",
        "204 0,1 0.2 0.3 0.4",
        "204 0.1 0.2 0.3 0.4\xff",
        "\xef\xbb\xbf" "204 0.1 0.2 0.3 0.4",  // byte order mark
        "204\xc2\xa0" "0.1 0.2 0.3 0.4",       // no-break space is not a separator
        "204\v0.1 0.2 0.3 0.4",                  // nor is a vertical tab
        "<html>204</html>",
    };
    for (const std::string& output : cases) {
        EXPECT_FALSE(parse_transfer_report(output).has_value()) << output;
    }
}

}  // namespace
}  // namespace tun_connectivity
