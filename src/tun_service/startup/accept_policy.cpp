#include "tun_service/startup/accept_policy.hpp"

#include <cerrno>

namespace tun_service {

AcceptFailure classify_accept_failure(int error_number) {
    switch (error_number) {
        case EINTR:
        case ECONNABORTED:
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
#ifdef EPROTO
        case EPROTO:
#endif
            return AcceptFailure::Retry;
        case EMFILE:
        case ENFILE:
            return AcceptFailure::Exhausted;
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::Pause;
        default:
            return AcceptFailure::Fatal;
    }
}

bool ConnectionCount::admit() {
    std::size_t held = count_.load();
    do {
        if (held >= limit_) return false;
    } while (!count_.compare_exchange_weak(held, held + 1));
    return true;
}

void ConnectionCount::release() { count_.fetch_sub(1); }

}  // namespace tun_service
