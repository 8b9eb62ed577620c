// run_check: runs one check command (scutil, curl) as a child and collects its standard output.
//
// The command gets exactly the environment LC_ALL=C and PATH=/usr/bin:/bin:/usr/sbin:/sbin,
// the null device as standard input and standard error, and a pipe as standard output.
// Output is collected up to kCheckOutputLimit bytes (a command that writes more is killed at
// once); the runner waits for its output and then its exit (where the system reports exits;
// elsewhere it looks every kCheckPollPause) until it has closed its output and ended, or until
// the deadline, which a command that keeps its pipe full cannot stretch.
// Whatever the outcome, the child is killed and reaped and the pipe closed before run_check
// returns, so a check never outlives its deadline by more than one pause. The loop is
// common::run_bounded's. Nothing is logged; failures are values.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.hpp"
#include "common/deadline.hpp"

namespace tun_connectivity {

inline constexpr std::size_t kCheckOutputLimit = 262144;
inline constexpr auto kCheckPollPause = std::chrono::milliseconds(10);

// A command that ran to completion.
struct CheckOutput {
    std::string stdout;  // at most kCheckOutputLimit bytes
    bool exited = false;  // ended by exiting, not by a signal
    int code = 0;         // exit code 0..255, meaningful only when `exited`
};

// Why a command gave no CheckOutput.
enum class CheckFailure {
    Timeout,      // the deadline had passed before the start, or passed while waiting
    Spawn,        // starting the program failed
    OutputSetup,  // the output pipe is missing or cannot be made non-blocking
    OutputRead,   // reading the output failed
    ExitStatus,   // asking for the child's status failed
    OutputLimit,  // the output would exceed kCheckOutputLimit
};

// The text the verification messages embed, e.g. "执行超时" for Timeout.
std::string_view check_failure_text(CheckFailure failure);

// Owner of a started check command: its destructor kills (SIGKILL) and reaps a child whose
// exit has not been collected, and does nothing to one already reaped, so a recycled pid is
// never signalled.
using ChildGuard = common::ChildProcess;

using CheckResult = std::expected<CheckOutput, CheckFailure>;

// `program` is an absolute path run directly (no shell) with `arguments`.
CheckResult run_check(const std::string& program, const std::vector<std::string>& arguments,
                      common::Instant deadline);

}  // namespace tun_connectivity
