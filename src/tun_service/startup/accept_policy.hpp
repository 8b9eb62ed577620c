// What the accept loop does with a failed accept, and the bound on connections served at
// once. Pure decisions, so they are tested without a listener.
//
// Running out of descriptors, buffers or memory is load, not a broken listener: the loop
// sheds what it cannot serve, pauses briefly and goes on. Only an error that means the
// listening socket itself is unusable ends the service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

namespace tun_service {

enum class AcceptFailure {
    Retry,        // nothing wrong: a signal, or a peer that gave up before it was accepted
    Exhausted,    // out of descriptors: accept the pending peer on the reserve and close it
    Pause,        // out of buffers or memory: pause and go on
    Fatal,        // the listener is gone
};

AcceptFailure classify_accept_failure(int error_number);

// How long the loop rests after an exhausted or paused accept, so a flood of connections
// cannot spin it while the held ones drain.
inline constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// Connections served at once; beyond it a new connection is closed at once without a reply.
// Idle ones end at the request deadline, so the installing user's client is let in again
// within that time even under a flood.
inline constexpr std::size_t kMaxConnections = 64;

// Counts connections being served. admit() is false (and counts nothing) at the bound.
class ConnectionCount {
public:
    explicit ConnectionCount(std::size_t limit) : limit_(limit) {}
    bool admit();
    void release();
    std::size_t current() const { return count_.load(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace tun_service
