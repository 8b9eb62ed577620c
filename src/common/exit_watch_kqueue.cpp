#include <sys/event.h>

#include "common/close_on_exec.hpp"
#include "common/exit_watch.hpp"

namespace common {

// A kqueue with the process's exit filter polls readable once the event is pending.
std::optional<ExitWatch> ExitWatch::open(pid_t pid) {
    UniqueFd queue(::kqueue());
    if (!queue || !set_close_on_exec(queue.get())) return std::nullopt;
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return std::nullopt;
    return ExitWatch(std::move(queue));
}

bool ExitWatch::available() { return true; }

}  // namespace common
