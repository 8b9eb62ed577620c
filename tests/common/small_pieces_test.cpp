// The small shared helpers: OS error texts, IP address literals, whole reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "common/fd_io.hpp"
#include "common/ip_address.hpp"
#include "common/os_error.hpp"

namespace {

TEST(OsError, TextHasTheSystemDescriptionAndTheNumber) {
    EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(common::os_failure("listen TUN service", EADDRINUSE).message,
              "listen TUN service: Address already in use (os error 98)");
}

TEST(FdIo, ReadExactReportsAnEarlyEndOfStream) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ASSERT_EQ(::write(ends[1], "abc", 3), 3);
    ::close(ends[1]);
    char buffer[4];
    auto read = common::read_exact(ends[0], buffer);
    ::close(ends[0]);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "failed to fill whole buffer");
}

TEST(IpAddress, ParsesOnlyPlainLiteralsAndFormatsCanonically) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"10.0.0.53", "10.0.0.53"},
        {"FD00:0:0:0:0:0:0:53", "fd00::53"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
        {"::", "::"},
        {"[fd00::53]", nullptr},
        {"fe80::1%en0", nullptr},
        {"10.0.0", nullptr},
        {"10.0.0.256", nullptr},
        {" 10.0.0.1", nullptr},
        {"", nullptr},
        {"example.com", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = common::parse_ip_address(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(common::format_ip_address(*parsed), c.canonical);
        }
    }
    EXPECT_FALSE(common::parse_ip_address(std::string_view("10.0.0.1\0junk", 13)));
}

}  // namespace
