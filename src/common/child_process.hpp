// Child processes started with exactly what they are given, and nothing else.
//
// spawn() starts a program (no shell) with an exact environment, exact standard streams,
// an optional working directory, an empty signal mask and every signal at its default
// disposition (SIGPIPE included, although the service ignores it). No other descriptor of
// the parent is inherited: every descriptor from 3 up is closed in the child.
//
// A child may be asked to lead a process group of its own; signal_group() then reaches it
// and everything it starts that stays in the group.
//
// ChildProcess is the owner of the started process. Destroying one whose exit has not been
// collected kills it (SIGKILL, its group with it) and reaps it, so no path leaves a child or
// a zombie behind; that makes it the kill-and-reap guard of every caller that runs a child
// under a deadline.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/exit_watch.hpp"
#include "common/unique_fd.hpp"

namespace common {

// Where one standard stream of the child goes.
struct StandardStream {
    enum class Kind { Null, Pipe, Descriptor };
    Kind kind = Kind::Null;
    int fd = -1;  // for Descriptor: the parent's descriptor the child gets a copy of

    static StandardStream null_device() { return {Kind::Null, -1}; }
    // A new pipe; the parent keeps the other end (read end for output, write end for input).
    static StandardStream pipe() { return {Kind::Pipe, -1}; }
    static StandardStream descriptor(int parent_fd) { return {Kind::Descriptor, parent_fd}; }
};

struct SpawnRequest {
    std::string program;                 // absolute path; also argv[0]
    std::vector<std::string> arguments;  // argv[1..]
    // The child's whole environment, as NAME=value pairs, in this order.
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::string> working_directory;
    StandardStream standard_input = StandardStream::null_device();
    StandardStream standard_output = StandardStream::null_device();
    StandardStream standard_error = StandardStream::null_device();
    // The child leads a new process group whose id is its pid, taken before the program runs.
    bool own_process_group = false;
};

// A wait status as returned by waitpid.
struct ExitStatus {
    int raw = 0;

    bool exited() const;     // ended by exit()
    int code() const;        // meaningful when exited()
    bool signalled() const;  // ended by a signal
    int signal() const;      // meaningful when signalled()
    bool success() const { return exited() && code() == 0; }
};

class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe, UniqueFd stderr_pipe,
                 bool leads_group = false);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }

    // The parent's ends of the pipes asked for in the SpawnRequest (invalid otherwise).
    UniqueFd& stdin_pipe() { return stdin_pipe_; }
    UniqueFd& stdout_pipe() { return stdout_pipe_; }
    UniqueFd& stderr_pipe() { return stderr_pipe_; }

    // Non-blocking: the exit status once the child has ended (it is then reaped), nothing
    // while it runs, or the errno of a failed waitpid. Repeated calls after the exit return
    // the same status.
    std::expected<std::optional<ExitStatus>, int> try_wait();

    // A watch that reports the child's end (exit_watch.hpp), so a wait can end at the exit.
    // Only while the child is unreaped, when its pid cannot name anyone else; nothing once it
    // has been reaped or lost, or where the system gives no watch.
    std::optional<ExitWatch> watch_exit() const;

    // Blocks until the child has ended and returns its status (or waitpid's errno).
    std::expected<ExitStatus, int> wait();

    // Sends a signal. Once the child has been reaped (or waitpid has said it is no longer
    // ours) this does nothing and succeeds, so a recycled pid is never signalled.
    std::expected<void, int> send_signal(int signal_number);

    // Sends a signal to the child's whole process group, for a child spawned with
    // own_process_group (to the child alone otherwise). Only while the child is unreaped: its
    // pid, which is the group's id, cannot be given to anyone else until then, so the group
    // named is always this one. Once it has been reaped (or lost) this does nothing and
    // succeeds, as send_signal does.
    std::expected<void, int> signal_group(int signal_number);
    bool leads_group() const { return leads_group_; }

    // SIGKILL (to the whole group when the child leads one), then wait; errors of both are
    // ignored. Safe to call at any time.
    void kill_and_reap();

    bool reaped() const { return status_.has_value(); }
    std::optional<ExitStatus> status() const { return status_; }

private:
    std::unexpected<int> lost_on(int error_number);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    bool lost_ = false;  // waitpid said ECHILD: not ours to signal or wait for any more
    bool leads_group_ = false;
    UniqueFd stdin_pipe_;
    UniqueFd stdout_pipe_;
    UniqueFd stderr_pipe_;
};

// Starts the program. The error is the errno of the failure (a missing program gives
// ENOENT, a non-executable one EACCES).
std::expected<ChildProcess, int> spawn(const SpawnRequest& request);

}  // namespace common
