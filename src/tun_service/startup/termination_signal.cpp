#include "tun_service/startup/termination_signal.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>

#include "common/os_error.hpp"

namespace tun_service {

namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

common::Result<std::unique_ptr<TerminationWatch>> TerminationWatch::start() {
    const sigset_t set = termination_set();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        return common::fail(common::os_failure("watch TUN termination", error));
    }
    auto pipe = common::make_pipe();
    if (!pipe) return common::fail(common::os_failure("watch TUN termination", pipe.error()));
    std::unique_ptr<TerminationWatch> watch(new TerminationWatch(std::move(*pipe)));
    try {
        watch->thread_ = std::thread([raw = watch.get()] { raw->watch(); });
    } catch (const std::system_error& error) {
        return common::fail(common::os_failure("watch TUN termination", error.code().value()));
    }
    return watch;
}

TerminationWatch::~TerminationWatch() {
    if (!thread_.joinable()) return;
    dropping_.store(true);
    // Directed at the watching thread, where it is blocked too: sigwait takes it from there.
    (void)::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void TerminationWatch::watch() {
    const sigset_t set = termination_set();
    bool told = false;
    for (;;) {
        int taken = 0;
        if (::sigwait(&set, &taken) != 0) return;
        if (dropping_.load()) return;
        // One byte is enough: the descriptor stays readable, and later signals change nothing.
        if (!told) {
            const char byte = 1;
            told = ::write(pipe_.write_end.get(), &byte, 1) == 1;
        }
    }
}

}  // namespace tun_service
