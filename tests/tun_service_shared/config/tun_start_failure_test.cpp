#include "tun_service_shared/config/tun_start_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tun_service_shared::classify_tun_start_failure;

const std::string kDisabled =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"tun\":{\"enable\":false},\"port\":0}";
const std::string kEnabled = "HTTP/1.0 200 OK\r\n\r\n{\"tun\":{\"enable\":true}}";

constexpr const char* kTaken = "TUN 启动失败：虚拟网卡地址或路由已被占用，请先关闭其他 VPN/TUN 后重试。";
constexpr const char* kRefused = "TUN 启动失败：系统拒绝创建虚拟网卡或设置路由。";
constexpr const char* kBusy = "TUN 启动失败：虚拟网卡正被其他进程使用。";
constexpr const char* kNoRoute = "TUN 启动失败：无法确定可用的默认网络接口或路由。";
constexpr const char* kBadAddress = "TUN 启动失败：系统不接受当前虚拟网卡地址或参数。";
constexpr const char* kDuplicate = "TUN 启动失败：存在重复的自动选路监听器。";
constexpr const char* kUnknown = "TUN 启动失败：mihomo 无法初始化虚拟网卡。";

std::string failure_log(const std::string& reason) {
    return "time=1 level=info msg=\"Start initial configuration\"\n"
           "time=2 level=error msg=\"Start TUN listening error: " + reason + "\"\n";
}

TEST(TunStartFailure, ClassifiesTheLastFailureLine) {
    struct Case {
        std::string log;
        const char* message;
    } cases[] = {
        {failure_log("configure tun interface: file exists"), kTaken},
        {failure_log("listen: address already in use"), kTaken},
        {failure_log("route already exists"), kTaken},
        {failure_log("Operation Not Permitted"), kRefused},
        {failure_log("open /dev/utun: permission denied"), kRefused},
        {failure_log("Access is denied."), kRefused},
        {failure_log("device or resource busy"), kBusy},
        {failure_log("resource busy"), kBusy},
        {failure_log("network is unreachable"), kNoRoute},
        {failure_log("no route to host"), kNoRoute},
        {failure_log("cannot find default interface"), kNoRoute},
        {failure_log("invalid argument"), kBadAddress},
        {failure_log("cannot assign requested address"), kBadAddress},
        {failure_log("not allowed two tun listener"), kDuplicate},
        {failure_log("something unexpected"), kUnknown},
        {failure_log(""), kUnknown},
        // Rows are tried from the top.
        {failure_log("resource busy; file exists"), kTaken},
        // The later failure line decides.
        {failure_log("permission denied") + failure_log("address already in use"), kTaken},
        // Lines after the failure line do not count, a CRLF ending is fine.
        {"Start TUN listening error: odd\r\nnext: permission denied\n", kUnknown},
        {"Start TUN listening error: invalid argument\r\n", kBadAddress},
        {"prefix Start TUN listening error: no route to host", kNoRoute},
        // Only ASCII letters are lowered; the marker itself is matched exactly.
        {"Start TUN listening error: PERMISSION DENIED \xc3\x84", kRefused},
    };
    for (const auto& c : cases) {
        const auto message = classify_tun_start_failure(kDisabled, c.log);
        ASSERT_TRUE(message.has_value()) << c.log;
        EXPECT_EQ(*message, c.message) << c.log;
    }
}

TEST(TunStartFailure, StaysSilentUnlessTheStartFailed) {
    const std::string log = failure_log("permission denied");
    struct Case {
        const char* name;
        std::string answer;
        std::string log;
    } cases[] = {
        {"tun enabled", kEnabled, log},
        {"no marker", kDisabled, "Start TUN listening: ok\n"},
        {"marker in other case", kDisabled, "start tun listening error: permission denied\n"},
        {"empty log", kDisabled, ""},
        {"no tun key", "HTTP/1.0 200 OK\r\n\r\n{\"port\":0}", log},
        {"enable missing", "HTTP/1.0 200 OK\r\n\r\n{\"tun\":{}}", log},
        {"enable as text", "HTTP/1.0 200 OK\r\n\r\n{\"tun\":{\"enable\":\"false\"}}", log},
        {"tun not an object", "HTTP/1.0 200 OK\r\n\r\n{\"tun\":false}", log},
        {"bare line feeds", "HTTP/1.0 200 OK\n\n{\"tun\":{\"enable\":false}}", log},
        {"two documents", kDisabled + " {}", log},
        {"NUL and junk after the body", kDisabled + std::string("\0junk", 5), log},
        {"NUL after the body", kDisabled + std::string(1, '\0'), log},
        {"byte-order mark before the body",
         "HTTP/1.0 200 OK\r\n\r\n\xEF\xBB\xBF{\"tun\":{\"enable\":false}}", log},
        {"not JSON", "HTTP/1.0 200 OK\r\n\r\nnot json", log},
        {"empty body", "HTTP/1.0 200 OK\r\n\r\n", log},
        {"too short", "\r\n\r", log},
        {"nothing", "", log},
    };
    for (const auto& c : cases) EXPECT_FALSE(classify_tun_start_failure(c.answer, c.log).has_value()) << c.name;
}

}  // namespace
