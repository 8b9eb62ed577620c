#include "tun_service/session/core_guard.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/close_descriptors.hpp"
#include "common/close_on_exec.hpp"

namespace tun_service {

namespace {

[[noreturn]] void guard_group(pid_t group, int guard_end, int limit, timespec grace) {
    // The SIGTERM it sends the group must not end it; only its own SIGKILL does.
    sigset_t all_signals;
    sigfillset(&all_signals);
    (void)::sigprocmask(SIG_SETMASK, &all_signals, nullptr);
    // Outside the group it would guard nothing, and a pid it named could be someone else's.
    if (::setpgid(0, group) != 0) ::_exit(0);
    common::close_descriptors_from_3(guard_end, limit);
    char byte = 0;
    while (::read(guard_end, &byte, 1) < 0 && errno == EINTR) {
    }
    (void)::kill(-group, SIGTERM);
    while (::nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    (void)::kill(-group, SIGKILL);
    ::_exit(0);
}

}  // namespace

CoreGuard CoreGuard::start(pid_t group, std::chrono::milliseconds grace) {
    auto pipe = common::make_pipe();
    if (!pipe) return {};
    const int limit = common::descriptor_limit();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace);
    const timespec grace_time{static_cast<time_t>(seconds.count()),
                              static_cast<long>(std::chrono::nanoseconds(grace - seconds).count())};
    const pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) guard_group(group, pipe->read_end.get(), limit, grace_time);

    CoreGuard guard;
    guard.process_.emplace(pid, common::UniqueFd(), common::UniqueFd(), common::UniqueFd());
    // Also from this side, so the guard is in the group once start returns; a group that is
    // already gone makes the guard end itself, and it is reaped here.
    if (::setpgid(pid, group) != 0) {
        guard.disarm();
        return {};
    }
    guard.service_end_ = std::move(pipe->write_end);
    return guard;
}

CoreGuard::CoreGuard(CoreGuard&& other) noexcept
    : service_end_(std::move(other.service_end_)), process_(std::move(other.process_)) {
    other.process_.reset();
}

CoreGuard& CoreGuard::operator=(CoreGuard&& other) noexcept {
    if (this != &other) {
        disarm();
        service_end_ = std::move(other.service_end_);
        process_ = std::move(other.process_);
        other.process_.reset();
    }
    return *this;
}

void CoreGuard::disarm() {
    process_.reset();  // SIGKILL and reaped
    service_end_.reset();
}

}  // namespace tun_service
