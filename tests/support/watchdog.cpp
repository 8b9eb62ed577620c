#include "support/watchdog.hpp"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace test_support {

namespace {

std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) return "(outside a test)";
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Only async-signal-safe calls from here: other threads may hold any lock, stdio's included.
[[noreturn]] void end_stuck_process(const std::string& report) {
    (void)!::write(STDERR_FILENO, report.data(), report.size());
    std::_Exit(EXIT_FAILURE);
}

}  // namespace

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what) {
    // The report is built now, while nothing is stuck yet.
    std::string report = "\nwatchdog: " + current_test_name() + ": " + what + " still blocked after " +
                         std::to_string(limit.count()) + " ms; ending the test process\n";
    thread_ = std::thread([this, limit, report = std::move(report)] {
        std::unique_lock lock(mutex_);
        if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) end_stuck_process(report);
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    disarmed_.notify_one();
    thread_.join();
}

}  // namespace test_support
