// Test fixture for proxy-core sessions: a private run directory, platform operations that
// record their calls and fail on demand, and the stand-in core as the installed binary.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "tun_service/session/process_table.hpp"
#include "tun_service/service_context.hpp"
#include "tun_service/session_slot.hpp"

namespace session_test {

// What the fake platform operations did and are told to do. Shared between threads.
class FakePlatform {
public:
    std::optional<std::string> fail_restore;
    std::optional<std::string> fail_apply;
    std::optional<std::string> fail_flush;
    std::optional<std::string> fail_verify;
    std::optional<std::string> fail_dns_context;
    bool restore_reports_flushed = false;
    tun_dns::DnsContext context;
    std::chrono::milliseconds verify_duration{0};

    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& made : calls()) n += made == call ? 1 : 0;
        return n;
    }
    void forget_calls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Changes a failure switch while other threads may call the operations.
    void configure(const std::function<void(FakePlatform&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
    }

    tun_service::PlatformOperations operations() {
        tun_service::PlatformOperations table;
        table.flush_dns_cache = [this]() -> common::Result<void> {
            return outcome("flush", fail_flush);
        };
        table.dns_context = [this]() -> common::Result<tun_dns::DnsContext> {
            if (auto failed = outcome("dns_context", fail_dns_context); !failed) return common::fail(failed.error());
            std::lock_guard lock(mutex_);
            return context;
        };
        table.apply = [this](const std::string&, const tun_dns::DnsContext&) -> common::Result<void> {
            return outcome("apply", fail_apply);
        };
        table.restore_dns = [this](const tun_service::RunDirectory&) -> common::Result<tun_dns::RestoreOutcome> {
            if (auto failed = outcome("restore", fail_restore); !failed) return common::fail(failed.error());
            std::lock_guard lock(mutex_);
            return tun_dns::RestoreOutcome{.flushed = restore_reports_flushed};
        };
        table.verify_connectivity = [this]() -> common::Result<void> {
            std::chrono::milliseconds duration;
            {
                std::lock_guard lock(mutex_);
                duration = verify_duration;
            }
            std::this_thread::sleep_for(duration);
            return outcome("verify", fail_verify);
        };
        return table;
    }

private:
    common::Result<void> outcome(const char* call, const std::optional<std::string>& failure) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(call);
        if (failure) return common::fail(*failure);
        return {};
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline std::string stand_in_core_path() { return OSMIRA_STAND_IN_CORE; }

struct SessionWorld {
    test_support::TempDir run_dir;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    tun_service::SharedSessionSlot slot = std::make_shared<tun_service::SessionSlot>();

    tun_service::ServiceContext context(std::chrono::nanoseconds window = std::chrono::seconds(20)) {
        tun_service::ServiceContext made;
        made.mihomo_path = stand_in_core_path();
#ifdef OSMIRA_DAEMON_BINARY
        made.parse_program = OSMIRA_DAEMON_BINARY;  // starts parse their YAML in its child
#endif
        made.run_dir = run_dir.path();
        made.run_directory = tun_service::RunDirectory::open(run_dir.path()).value();
        made.verification_window = window;
        made.operations = platform->operations();
        return made;
    }

    // Tells the stand-in core what to do at its next start.
    void scenario(const std::string& lines) const { run_dir.write("stand-in-scenario", lines); }

    std::string file(const std::string& name) const { return run_dir.file(name); }

    // The pid of the child the stand-in core started ("start-child"), once it has written it.
    pid_t core_child() const;

    bool private_files_gone() const {
        return !test_support::file_exists(file("session.json")) &&
               !test_support::file_exists(file("mihomo.log")) &&
               !test_support::file_exists(file("controller.sock"));
    }

    std::optional<tun_service::ActiveSession> session() const {
        std::lock_guard lock(slot->mutex);
        return slot->session;
    }
};

// True once no process with this pid exists (a reaped child).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// True once `pid` has ended, whether or not whoever adopted it has reaped it yet.
inline bool process_ended(pid_t pid) {
    if (process_gone(pid)) return true;
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto parsed = tun_service::parse_proc_stat(stat);
    return !parsed || parsed->ended();
}

// Polls `condition` every 10 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

inline pid_t SessionWorld::core_child() const {
    const std::string path = file("stand-in-child.pid");
    (void)eventually([&] { return test_support::file_exists(path); });
    return static_cast<pid_t>(std::atoi(test_support::read_file(path).c_str()));
}

}  // namespace session_test
