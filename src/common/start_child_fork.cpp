// The portable way to start a child with nothing from 3 up: fork, and in the child take a
// group of its own when asked, make the three streams, change directory, close every other
// descriptor (close_descriptors_from_3), reset the signals and execve. Marking the parent's
// descriptors close-on-exec before spawning instead would race with every other thread that
// opens one meanwhile; closing in the child cannot, because the child is a copy taken at one
// instant and nobody else opens descriptors in it.
//
// Between fork and execve the child calls only async-signal-safe functions (the parent may
// have other threads holding locks), and a failure there reaches the parent as an errno
// written to a close-on-exec pipe: a successful execve closes it, so an end of stream means
// the program is running.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/close_descriptors.hpp"
#include "common/close_on_exec.hpp"
#include "common/start_child.hpp"

namespace common {

namespace {

#if defined(NSIG)
constexpr int kSignalLimit = NSIG;
#else
constexpr int kSignalLimit = 65;  // one past the highest signal number of the systems we know
#endif

[[noreturn]] void fail_in_child(int report_fd, int error_number) {
    ssize_t written;
    do {
        written = ::write(report_fd, &error_number, sizeof error_number);
    } while (written < 0 && errno == EINTR);
    ::_exit(127);
}

[[noreturn]] void become_program(const ChildStart& start, int report_fd, int limit) {
    // Before the program runs, so nothing it starts can be outside the group.
    if (start.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(report_fd, errno);
    for (int target = 0; target < 3; ++target) {
        const int source = start.streams[target];
        if (source == target) {
            // dup2 onto itself would leave close-on-exec set.
            const int flags = ::fcntl(source, F_GETFD);
            if (flags < 0 || ::fcntl(source, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
                fail_in_child(report_fd, errno);
            }
        } else if (::dup2(source, target) < 0) {
            fail_in_child(report_fd, errno);
        }
    }
    if (start.working_directory != nullptr && ::chdir(start.working_directory) != 0) {
        fail_in_child(report_fd, errno);
    }
    close_descriptors_from_3(report_fd, limit);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < kSignalLimit; ++signal_number) {
        if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
        (void)::sigaction(signal_number, &default_action, nullptr);  // EINVAL for gaps: fine
    }
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    (void)::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
    ::execve(start.program, start.argv, start.envp);
    fail_in_child(report_fd, errno);
}

}  // namespace

std::expected<pid_t, int> start_child(const ChildStart& start) {
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());
    // The report end must survive the streams being set up, so it may not be one of 0-2.
    if (report->write_end.get() < 3) {
        UniqueFd moved(::fcntl(report->write_end.get(), F_DUPFD_CLOEXEC, 3));
        if (!moved) return std::unexpected(errno);
        report->write_end = std::move(moved);
    }
    const int limit = descriptor_limit();

    // Every signal stays blocked until the child has put back the default dispositions, so no
    // handler of the parent ever runs in the child.
    sigset_t all_signals;
    sigset_t previous;
    sigfillset(&all_signals);
    if (int rc = ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous); rc != 0) {
        return std::unexpected(rc);
    }
    const pid_t pid = ::fork();
    if (pid == 0) become_program(start, report->write_end.get(), limit);
    const int fork_error = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return std::unexpected(fork_error);

    report->write_end.reset();
    int child_error = 0;
    std::size_t received = 0;
    while (received < sizeof child_error) {
        const ssize_t n = ::read(report->read_end.get(), reinterpret_cast<char*>(&child_error) + received,
                                 sizeof child_error - received);
        if (n > 0) {
            received += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    if (received == 0) return pid;
    // The child failed before its program ran (or the report was cut short): collect it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(received == sizeof child_error ? child_error : EIO);
}

}  // namespace common
