// When a process group is signalled and what is reported, against a scripted group.
#include "tun_service/session/end_process_group.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A group whose members leave after the signal named in `ends_on` (0: never), and which can
// be refused or hidden.
struct ScriptedGroup {
    int ends_on = SIGTERM;
    bool visible = true;
    int refuse_after = -1;  // the number of signals accepted before `signal` says no (-1: never)
    std::vector<int> sent;

    tun_service::ProcessGroupAccess access() {
        return {
            [this](int signal_number) {
                if (refuse_after >= 0 && static_cast<int>(sent.size()) >= refuse_after) return false;
                sent.push_back(signal_number);
                return true;
            },
            [this]() -> std::optional<std::vector<pid_t>> {
                if (!visible) return std::nullopt;
                const bool ended = ends_on != 0 && std::find(sent.begin(), sent.end(), ends_on) != sent.end();
                if (ended) return std::vector<pid_t>{};
                return std::vector<pid_t>{101, 102};
            },
            {},
        };
    }
};

TEST(EndProcessGroup, SignalsOnlyAsFarAsNeededAndReportsWhatIsLeft) {
    struct Case {
        const char* name;
        ScriptedGroup group;
        std::vector<int> sent;
        std::vector<pid_t> left;
    };
    const std::vector<Case> cases = {
        {"ends on SIGTERM", {SIGTERM}, {SIGTERM}, {}},
        {"needs SIGKILL", {SIGKILL}, {SIGTERM, SIGKILL}, {}},
        {"survives both", {0}, {SIGTERM, SIGKILL}, {101, 102}},
        {"already gone", {-1}, {}, {}},
        {"no longer ours", {0, true, 0}, {}, {}},
        {"no longer ours after SIGTERM", {0, true, 1}, {SIGTERM}, {}},
        {"members cannot be seen", {0, false}, {SIGTERM, SIGKILL}, {}},
    };
    for (auto test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // -1 stands for a group that has no live member from the start.
        const bool empty_from_start = test_case.group.ends_on == -1;
        if (empty_from_start) test_case.group.ends_on = 0;
        auto access = test_case.group.access();
        if (empty_from_start) access.live_members = [] { return std::optional<std::vector<pid_t>>{std::vector<pid_t>{}}; };
        const auto left = tun_service::end_process_group(access, {50ms, 50ms, 5ms});
        EXPECT_EQ(test_case.group.sent, test_case.sent);
        EXPECT_EQ(left, test_case.left);
    }
}

TEST(EndProcessGroup, WaitsTheGraceBeforeSigkillAndNoLongerAfterIt) {
    ScriptedGroup group{0};
    const auto begin = std::chrono::steady_clock::now();
    const auto left = tun_service::end_process_group(group.access(), {200ms, 100ms, 10ms});
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(left.size(), 2u);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(tun_service::pid_list_text(left), "101, 102");
}

}  // namespace

TEST(EndProcessGroup, WaitsForTheMembersItLastSawWithinThePollInterval) {
    // The members end during the first wait after SIGTERM: the next look follows at once, so
    // the grace is not sat out and no SIGKILL is sent.
    ScriptedGroup group{0};
    std::vector<std::vector<pid_t>> waited_for;
    std::vector<std::chrono::milliseconds> pauses;
    auto access = group.access();
    access.wait_for_exit = [&](const std::vector<pid_t>& members, std::chrono::milliseconds pause) {
        waited_for.push_back(members);
        pauses.push_back(pause);
        group.ends_on = SIGTERM;
    };
    const auto left = tun_service::end_process_group(access, {5000ms, 5000ms, 20ms});
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(group.sent, std::vector<int>{SIGTERM});
    ASSERT_EQ(waited_for.size(), 1u);
    EXPECT_EQ(waited_for[0], (std::vector<pid_t>{101, 102}));
    EXPECT_LE(pauses[0], 20ms);
    EXPECT_GT(pauses[0], 0ms);
}
