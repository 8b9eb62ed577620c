// Pure text helpers of the session: UTF-8 checks, the log windows and the log line.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tun_service/session/cleanup_log.hpp"
#include "tun_service/session/session_log.hpp"
#include "common/utf8_text.hpp"

namespace {

using namespace std::string_literals;

TEST(Utf8Text, ValidityAndLenientDecoding) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lenient;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"全局 DNS", true, "全局 DNS"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                    // overlong
        {"\xED\xA0\x80", false, r + r + r},            // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},    // above U+10FFFF
        {"\xE2\x82" "x", false, r + "x"},              // cut short: one replacement
        {"ok\xE2\x82", false, "ok" + r},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.bytes);
        EXPECT_EQ(common::is_valid_utf8(test_case.bytes), test_case.valid);
        EXPECT_EQ(common::decode_utf8_lossy(test_case.bytes), test_case.lenient);
    }
    EXPECT_TRUE(common::is_truncated_utf8_sequence("\xE2\x82"));
    EXPECT_TRUE(common::is_truncated_utf8_sequence("\xF0"));
    EXPECT_FALSE(common::is_truncated_utf8_sequence("\xFF"));
    EXPECT_FALSE(common::is_truncated_utf8_sequence("\xE2\x41"));
}

TEST(SessionLog, TailIsTheLast16KiBDecodedLeniently) {
    test_support::TempDir dir;
    dir.write("mihomo.log", std::string(20000, 'a') + "\xFF" + "end");
    const auto run_directory = tun_service::RunDirectory::open(dir.path()).value();
    const auto tail = tun_service::read_log_tail(run_directory, "mihomo.log");
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, std::string(16380, 'a') + "\xEF\xBF\xBD" + "end");
    EXPECT_FALSE(tun_service::read_log_tail(run_directory, "missing"));
}

TEST(SessionLog, HeadIsTheFirst256KiBAndMustBeUtf8) {
    test_support::TempDir dir;
    const std::size_t window = tun_service::kLogHeadBytes;
    const auto run_directory = tun_service::RunDirectory::open(dir.path()).value();
    // A character cut in two by the end of the window is not the log's fault.
    const std::string cut = std::string(window - 1, 'a') + "全" + "tail";
    dir.write("cut.log", cut);
    auto head = tun_service::read_log_head(run_directory, "cut.log");
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(*head, std::string(window - 1, 'a'));

    // Bytes past the window are never looked at.
    dir.write("long.log", std::string(window, 'b') + "\xFF");
    head = tun_service::read_log_head(run_directory, "long.log");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size(), window);

    for (const auto& bad : {"bad \xFF byte"s, "ends cut \xE2\x82"s, std::string(window - 1, 'c') + "\xFF"}) {
        dir.write("bad.log", bad);
        head = tun_service::read_log_head(run_directory, "bad.log");
        ASSERT_FALSE(head);
        EXPECT_EQ(head.error().message, "stream did not contain valid UTF-8");
    }
}

TEST(CleanupLog, TheLineCarriesTheMessageUnlessItHoldsAZeroByte) {
    EXPECT_EQ(tun_service::cleanup_log_line("DNS 恢复失败 100%s"), "Osmira TUN DNS cleanup: DNS 恢复失败 100%s");
    EXPECT_EQ(tun_service::cleanup_log_line("cut\0here"s), std::nullopt);
}

}  // namespace
