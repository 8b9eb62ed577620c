// run_bounded: runs one child under a deadline, bounding its output, and always kills and
// reaps it before returning.
//
// The child is started with spawn() exactly as its SpawnRequest says. When its standard output
// is a pipe, the runner reads it without blocking, in chunks of kBoundedReadChunk, and holds at
// most `limit` bytes of it; any other standard output is not read. The deadline is looked at
// before every read after the first of each drain, so a child that keeps its pipe full cannot
// hold the runner past the deadline (under ExitFirst, past the deadline plus one poll
// interval, so that what an exiting child wrote in the last pause is still read), and between
// polls, whose pauses are the request's `poll_interval`. Whatever the outcome, the child is killed (SIGKILL) and reaped and the pipe
// closed before run_bounded returns; a grandchild is never signalled (it only loses the pipe).
//
// The runner reports failures as kinds; it produces no message text and logs nothing, so each
// caller keeps its own messages.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "common/child_process.hpp"
#include "common/deadline.hpp"

namespace common {

inline constexpr std::size_t kBoundedReadChunk = 8 * 1024;

// What happens to output past the limit.
enum class OverflowPolicy {
    // More than `limit` bytes is a failure (OutputLimit): the run ends at once and the child
    // is killed, so the caller never sees part of the output with a failure.
    Refuse,
    // Bytes past `limit` are read and thrown away, so a chatty child never blocks on a full
    // pipe. When anything was thrown away the kept output ends at its last line feed: a line
    // cut at the limit could read as a shorter, wrong one.
    DiscardPastLimit,
};

// How the deadline and the child's exit are weighed at each poll.
enum class DeadlineRule {
    // The deadline is looked at first and pauses end at it: once it has passed nothing else
    // counts, so a run lasts at most the deadline plus the kill.
    Strict,
    // The child's exit is looked at before the deadline and pauses are whole: a child that has
    // ended by the first look after the deadline still counts as finished, so a run lasts at
    // most the deadline plus one poll interval.
    ExitFirst,
};

// When a run with a captured output is complete.
enum class RunEnds {
    // Once the child has exited. The output is what it wrote by then (read without waiting
    // for the pipe's end), so a grandchild that keeps the pipe open does not keep the run.
    AtExit,
    // Only once the output has reached its end and then the child has exited: the child's
    // exit is looked at only after the end of its output, and a grandchild holding the pipe
    // keeps the run going until the deadline.
    AtEndOfOutput,
};

// How the captured output is read: read(2) in the service. A seam for tests of the drain,
// which need a pipe that never runs dry (no real child outpaces the reader reliably).
using OutputReader = ssize_t (*)(int fd, void* buffer, std::size_t size);

struct BoundedRequest {
    SpawnRequest spawn;  // standard_output Pipe: captured; anything else: not read
    MonotonicClock::duration poll_interval = std::chrono::milliseconds(10);
    DeadlineRule deadline_rule = DeadlineRule::Strict;
    RunEnds ends = RunEnds::AtExit;
    OutputReader read_output = ::read;
};

// The instant a run must be over: fixed in advance, or a time limit counted from the moment
// the child was started.
class ChildDeadline {
public:
    static ChildDeadline at(Instant deadline) { return ChildDeadline(deadline, {}, false); }
    static ChildDeadline after_start(MonotonicClock::duration limit) { return ChildDeadline({}, limit, true); }

    bool counts_from_start() const { return from_start_; }
    // The deadline of a child started at `started`.
    Instant for_start_at(Instant started) const { return from_start_ ? started + limit_ : deadline_; }

private:
    ChildDeadline(Instant deadline, MonotonicClock::duration limit, bool from_start)
        : deadline_(deadline), limit_(limit), from_start_(from_start) {}

    Instant deadline_;
    MonotonicClock::duration limit_{};
    bool from_start_ = false;
};

// A child that ran to completion.
struct BoundedOutput {
    std::string output;      // at most `limit` bytes; empty when the output was not captured
    bool truncated = false;  // DiscardPastLimit threw bytes away
    ExitStatus status;
};

struct BoundedFailure {
    enum class Kind {
        Timeout,      // a fixed deadline had passed before the start, or the deadline passed
        Spawn,        // starting the program failed; `error_number` holds spawn's errno
        OutputSetup,  // the output pipe is missing or cannot be made non-blocking
        OutputRead,   // reading the output failed with an error other than "would block"
        ExitStatus,   // asking for the child's status failed
        OutputLimit,  // Refuse: the output would exceed the limit
    };
    Kind kind;
    int error_number = 0;

    bool operator==(const BoundedFailure&) const = default;
};

using BoundedResult = std::expected<BoundedOutput, BoundedFailure>;

// Waiting: where the system reports a process's end (exit_watch.hpp), a pause between polls
// is one wait for the child's exit or its output, so the run ends when the child does; the
// exit-first rule then gives the child the whole poll interval past the deadline before it
// times out. Without that report the pauses are `poll_interval` long (shorter only when the
// strict rule's deadline comes first), ending early only on output; once the output has
// ended, the exit is near, and the pauses start at a millisecond and double up to it.
BoundedResult run_bounded(const BoundedRequest& request, ChildDeadline deadline, std::size_t limit,
                          OverflowPolicy policy);

}  // namespace common
