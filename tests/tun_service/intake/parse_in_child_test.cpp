// The daemon's side of the parse child, against the real child (the built daemon binary) and
// against scripts that stand in for a child that lies, crashes, hangs or floods.
#include "tun_service/intake/parse_in_child.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "common/child_process.hpp"
#include "common/deadline.hpp"
#include "support/temp_dir.hpp"
#include "tun_service/intake/parse_child_confinement.hpp"
#include "tun_service/intake/parse_slots.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service::ParseChild;
using tun_service::parse_in_child;
using tun_service_shared::kInvalidYamlMessage;

const std::string kDaemon = OSMIRA_DAEMON_BINARY;

// The value as JSON text, or "refused: <message>".
std::string parsed(const std::string& text, const ParseChild& child) {
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    auto value = parse_in_child(text, child);
    if (!value) return "refused: " + value.error().message;
    auto json = tun_service_shared::write_compact_json(*value);
    return json ? *json : "unwritable";
}

std::string loaded_here(const std::string& text) {
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    auto value = tun_service_shared::load_config_value(text);
    if (!value) return "refused: " + value.error().message;
    return tun_service_shared::write_compact_json(*value).value();
}

const std::string kRefused = "refused: " + std::string(kInvalidYamlMessage);

TEST(ParseInChild, AnswersWhatTheLoaderReads) {
    const char* texts[] = {
        "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\n",
        "a: |",  // an empty block scalar at the end of the text is ""
        "a: >",
        "a: |+",
        "v: \"\\N\\u00e9\\t\"\nn: -3\nf: 1.5e3\nu: 18446744073709551615\n",
        "base: &b {x: 1, y: [1, 2]}\nuse:\n  <<: *b\n  y: 3\n",
        "",
    };
    const ParseChild child{kDaemon};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parsed(text, child), loaded_here(text));
        EXPECT_NE(parsed(text, child).rfind("refused", 0), 0u);
    }
    EXPECT_EQ(parsed("a: |", child), R"({"a":""})");
    EXPECT_EQ(parsed("a: |+", child), R"({"a":""})");
}

TEST(ParseInChild, RefusesAsTheLoaderDoes) {
    const std::string texts[] = {
        "a: [",
        "a: 1\na: 2\n",
        "--- 1\n--- 2\n",
        // A bad single-quoted scalar in a flow mapping across tabs and a lone CR: the
        // library's error display once crashed on this shape.
        "{r\t\t\t..,'\r\t\t\te\n\t\t\te\n\t\t\te\n\t\t\te\n\t\t\te\n\t\t\te\n\t\t\te\n",
        std::string(8 * 1024 * 1024, '['),
    };
    const ParseChild child{kDaemon};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(parsed(text, child), kRefused);
    }
}

// Whatever the child says or does, the daemon takes only one strict JSON value from it.
TEST(ParseInChild, TrustsNothingButOneStrictJsonValue) {
    test_support::TempDir dir;
    const struct {
        const char* name;
        const char* script;
        std::string answer;
    } cases[] = {
        {"repeated keys", "cat >/dev/null; printf '{\"tun\":{\"enable\":true},\"tun\":{\"auto-route\":true}}'", kRefused},
        {"not json", "cat >/dev/null; printf 'tun: {}'", kRefused},
        {"two documents", "cat >/dev/null; printf '{} {}'", kRefused},
        {"empty answer", "cat >/dev/null", kRefused},
        {"refusal with output", "cat >/dev/null; printf '{}'; exit 65", kRefused},
        {"crash after answering", "cat >/dev/null; printf '{}'; kill -SEGV $$", kRefused},
        {"killed mid-parse", "head -c 10 >/dev/null; kill -KILL $$", kRefused},
        {"exits without reading", "exit 0", kRefused},
        {"too deep", "cat >/dev/null; i=0; while [ $i -lt 70 ]; do printf '['; i=$((i+1)); done; i=0; "
                     "while [ $i -lt 70 ]; do printf ']'; i=$((i+1)); done", kRefused},
        {"honest", "cat >/dev/null; printf '{\"a\":[1,-2,1.5,\"x\",null,true]}'", R"({"a":[1,-2,1.5,"x",null,true]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParseChild child{dir.script("child", c.script)};
        EXPECT_EQ(parsed("a: 1\n", child), c.answer);
    }
}

TEST(ParseInChild, EndsAHangingOrFloodingChild) {
    test_support::TempDir dir;
    ParseChild hanging{dir.script("hang", "exec sleep 30")};
    hanging.time_limit = std::chrono::milliseconds(300);
    const auto started = common::now();
    EXPECT_EQ(parsed("a: 1\n", hanging), kRefused);
    EXPECT_LT(common::now() - started, std::chrono::seconds(5));

    // An answer past what the text can grow to is cut off, whatever the child means by it.
    // (The flood is well-formed as far as it goes: the answer is read as it arrives, so a
    // malformed one is refused at its first fault, long before any bound.)
    // The bound, not the time, is what is tested: a build without optimisation takes seconds
    // to read 12 MiB, so the flood has more time than a parse may take.
    ParseChild flooding{dir.script("flood", "cat >/dev/null; printf '['; exec yes '1,'")};
    flooding.time_limit = std::chrono::seconds(60);
    EXPECT_EQ(parsed("a: 1\n", flooding), kRefused);
    const std::string large(4 * 1024 * 1024, ' ');
    EXPECT_EQ(parsed(large + "a: 1\n", flooding), "refused: " + std::string(tun_service::kReplyTooLargeMessage));
}

TEST(ParseInChild, WaitsForASlotOnlyUntilItsDeadline) {
    tun_service::ParseSlots slots(1);
    auto held = slots.acquire(common::deadline_after(std::chrono::seconds(1)));
    ASSERT_TRUE(held);
    ParseChild child{kDaemon, &slots};
    child.slot_wait = std::chrono::milliseconds(100);
    EXPECT_EQ(parsed("a: 1\n", child), "refused: " + std::string(tun_service::kParseBusyMessage));

    // A slot freed while a request waits is taken.
    child.slot_wait = std::chrono::seconds(5);
    auto waiting = std::async(std::launch::async, [&] { return parsed("a: 1\n", child); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { auto released = std::move(held); }
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), R"({"a":1})");
}

// Whatever the library leaks or holds on a text stays in the child.
TEST(ParseInChild, ManyParsesLeaveThisProcessWhereItWas) {
    // Single-quoted scalars made only of mixed CR and LF line breaks (which the library once
    // leaked a chunk for each).
    std::string leaking;
    for (int i = 0; i < 100; ++i) leaking += "k" + std::to_string(i) + ": '\r\n\r\r\n\n '\n";
    const ParseChild child{kDaemon};
    ASSERT_NE(parsed(leaking, child).rfind("refused", 0), 0u);
    const std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < 1000; ++i) ASSERT_NE(parsed(leaking, child).rfind("refused", 0), 0u);
    const std::size_t after = ::mallinfo2().uordblks;
    EXPECT_LT(after, before + 256 * 1024);
}

// The real child, as it sits waiting for its input: already confined.
TEST(ParseChildConfinement, HoldsBeforeTheChildReadsItsInput) {
    common::SpawnRequest request;
    request.program = kDaemon;
    request.arguments = {"--parse-config"};
    request.standard_input = common::StandardStream::pipe();
    auto child = common::spawn(request);
    ASSERT_TRUE(child);
    const auto status_of = [&] {
        std::ifstream file("/proc/" + std::to_string(child->pid()) + "/status");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const auto limits_of = [&] {
        std::ifstream file("/proc/" + std::to_string(child->pid()) + "/limits");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    const auto deadline = common::deadline_after(std::chrono::seconds(2));
    while (status_of().find("NoNewPrivs:\t1") == std::string::npos && !common::has_passed(deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string status = status_of();
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
    if (::geteuid() == 0) {
        const auto nobody = tun_service::parse_child_account();
        EXPECT_NE(status.find("Uid:\t" + std::to_string(nobody.uid) + "\t"), std::string::npos) << status;
    }
    const std::string limits = limits_of();
    if (!tun_service::kParseChildUnderSanitizer) {
        EXPECT_NE(limits.find("Max open files            3"), std::string::npos) << limits;
        EXPECT_NE(limits.find("Max address space         1073741824"), std::string::npos) << limits;
    }
    EXPECT_NE(limits.find("Max core file size        0"), std::string::npos) << limits;
    EXPECT_NE(limits.find("Max cpu time              10"), std::string::npos) << limits;
    child->stdin_pipe().reset();
    auto exited = child->wait();
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->success());
}

}  // namespace
