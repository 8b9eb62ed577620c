#include "common/bounded_child.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include "common/exit_watch.hpp"

namespace common {

namespace {

using Kind = BoundedFailure::Kind;

std::unexpected<BoundedFailure> failure(Kind kind, int error_number = 0) {
    return std::unexpected(BoundedFailure{kind, error_number});
}

bool make_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The captured output, held to the limit by the overflow policy.
class Collected {
public:
    Collected(std::size_t limit, OverflowPolicy policy) : limit_(limit), policy_(policy) {}

    // False when the policy refuses the bytes.
    bool add(const char* data, std::size_t size) {
        const std::size_t room = limit_ - text_.size();
        if (size > room) {
            if (policy_ == OverflowPolicy::Refuse) return false;
            truncated_ = true;
            size = room;
        }
        text_.append(data, size);
        return true;
    }

    BoundedOutput finish(ExitStatus status) && {
        // Only whole lines survive a cut, so nothing that was cut can pass for a whole line.
        if (truncated_) text_.resize(text_.rfind('\n') + 1);
        return BoundedOutput{std::move(text_), truncated_, status};
    }

private:
    std::size_t limit_;
    OverflowPolicy policy_;
    std::string text_;
    bool truncated_ = false;
};

enum class Pipe { Open, Ended };

// Reads what the pipe holds now, without blocking. The deadline is looked at before every
// read but the first, so a child that refills the pipe as fast as it is read cannot keep
// the runner here past the deadline.
std::expected<Pipe, BoundedFailure> drain(OutputReader read_output, int fd, Instant deadline, Collected& collected) {
    std::array<char, kBoundedReadChunk> buffer;
    for (bool first = true;; first = false) {
        if (!first && has_passed(deadline)) return failure(Kind::Timeout);
        const ssize_t got = read_output(fd, buffer.data(), buffer.size());
        if (got > 0) {
            if (!collected.add(buffer.data(), static_cast<std::size_t>(got))) return failure(Kind::OutputLimit);
            continue;  // no pause while data flows
        }
        if (got == 0) return Pipe::Ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Pipe::Open;
        return failure(Kind::OutputRead, errno);
    }
}

}  // namespace

BoundedResult run_bounded(const BoundedRequest& request, ChildDeadline when, std::size_t limit,
                          OverflowPolicy policy) {
    if (!when.counts_from_start() && has_passed(when.for_start_at(now()))) return failure(Kind::Timeout);

    auto started = spawn(request.spawn);
    if (!started) return failure(Kind::Spawn, started.error());
    // Every return from here on passes through the child's destructor: kill and reap. The pipe
    // belongs to the child too, so it is closed only after the child is gone.
    ChildProcess child = std::move(*started);
    const Instant deadline = when.for_start_at(now());

    const bool captured = request.spawn.standard_output.kind == StandardStream::Kind::Pipe;
    const int output = child.stdout_pipe().get();
    if (captured && (output < 0 || !make_non_blocking(output))) return failure(Kind::OutputSetup);

    const bool strict = request.deadline_rule == DeadlineRule::Strict;
    // Under the exit-first rule the look after the deadline still counts, and so does what the
    // child wrote during the last pause: a drain then ends only one poll interval later, which
    // keeps the run within its bound and still stops a pipe that never runs dry.
    const Instant drain_deadline = strict ? deadline : deadline + request.poll_interval;
    // With a watch on the child's end the runner waits for the exit or the output itself, up to
    // the deadline, instead of pausing; the exit-first rule's last look then comes at the end
    // of the one poll interval it allows past the deadline. Without a watch it looks every
    // poll interval.
    const std::optional<ExitWatch> watch = child.watch_exit();
    const Instant last_look = watch && !strict ? deadline + request.poll_interval : deadline;
    Collected collected(limit, policy);
    bool open = captured;
    // Without a watch, a child whose output has ended is about to exit, though its status may
    // not be there yet: the runner looks again after pauses that start short and double up to
    // the poll interval, rather than one whole interval that could pass the deadline.
    MonotonicClock::duration after_output = std::chrono::milliseconds(1);
    for (;;) {
        if (strict && has_passed(deadline)) return failure(Kind::Timeout);
        if (open) {
            auto state = drain(request.read_output, output, drain_deadline, collected);
            if (!state) return std::unexpected(state.error());
            open = *state == Pipe::Open;
        }
        // While the run waits for the end of the output, the child's exit does not count yet.
        const bool exit_counts = !(open && request.ends == RunEnds::AtEndOfOutput);
        if (exit_counts) {
            auto state = child.try_wait();
            if (!state) return failure(Kind::ExitStatus, state.error());
            if (const std::optional<ExitStatus> status = *state) {
                // What the child wrote between the last drain and its exit.
                if (open) {
                    auto last = drain(request.read_output, output, drain_deadline, collected);
                    if (!last) return std::unexpected(last.error());
                }
                return std::move(collected).finish(*status);
            }
        }
        if (has_passed(last_look)) return failure(Kind::Timeout);
        const std::span<const ExitWatch> watched =
            watch && exit_counts ? std::span<const ExitWatch>(&*watch, 1) : std::span<const ExitWatch>{};
        const int input = open ? output : -1;
        if (watch) {
            (void)wait_for_exit_or_input(watched, input, time_left(last_look));
        } else {
            MonotonicClock::duration pause = request.poll_interval;
            if (captured && !open) {
                pause = std::min(pause, after_output);
                after_output = std::min(2 * after_output, request.poll_interval);
            }
            if (strict) pause = std::min(pause, time_left(deadline));
            (void)wait_for_exit_or_input(watched, input, pause);
        }
    }
}

}  // namespace common
