// ConnectionWorkers: the threads that serve accepted connections, kept and reused so that a
// connection costs a hand-off rather than a thread's creation and teardown.
//
// A job goes to an idle worker when one waits, else to a new worker while fewer than the
// bound exist; only at the bound does it wait for the next worker to come free. The accept
// loop admits no more connections than there are workers (kMaxConnections), so a job only
// ever waits for a worker that is finishing, and a slow connection never holds up another.
// A worker left idle for its idle lifetime exits. Workers are detached, run on stacks of a
// fixed small size, and keep what they share alive, so the pool may be destroyed while they
// still run. Nothing here knows about connections: a job is any callable.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace tun_service {

// How long a worker with nothing to do waits for the next connection before it exits.
inline constexpr auto kWorkerIdleLifetime = std::chrono::seconds(10);

// The stack of each worker. The deepest connection, a `start` of the largest accepted
// configuration with its lifeline and stop (bench/connection_stack_depth measures each
// kind), uses under a tenth of it, and the daemon still serves whole sessions with an
// eighth. Sanitizer builds get more: their frames are larger and their runtimes report an
// error on the stack of the thread that made it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSMIRA_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSMIRA_SANITIZED_FRAMES 1
#endif
#endif
#if defined(OSMIRA_SANITIZED_FRAMES)
inline constexpr std::size_t kWorkerStackSize = 1024 * 1024;
#else
inline constexpr std::size_t kWorkerStackSize = 256 * 1024;
#endif

// A callable run once by a worker, which may own what cannot be copied (a connection).
class WorkerJob {
public:
    WorkerJob() = default;
    template <typename Work>
        requires(!std::same_as<std::decay_t<Work>, WorkerJob> && std::invocable<Work&>)
    WorkerJob(Work work) : held_(std::make_unique<Held<Work>>(std::move(work))) {}

    explicit operator bool() const { return held_ != nullptr; }
    void operator()() { held_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <typename Work>
    struct Held final : Base {
        explicit Held(Work given) : work(std::move(given)) {}
        void run() override { work(); }
        Work work;
    };
    std::unique_ptr<Base> held_;
};

class ConnectionWorkers {
public:
    using Job = WorkerJob;

    explicit ConnectionWorkers(std::size_t max_workers,
                               std::chrono::nanoseconds idle_lifetime = kWorkerIdleLifetime,
                               std::size_t stack_size = kWorkerStackSize);
    ~ConnectionWorkers();
    ConnectionWorkers(const ConnectionWorkers&) = delete;
    ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

    // Runs `job` on a worker. False when no worker could be had (a new thread could not be
    // created and none is idle): the job is then destroyed without running.
    bool run(Job job);

    // Workers that exist, busy or idle; and of those, the ones waiting for a job.
    std::size_t workers() const;
    std::size_t idle() const;

    struct Shared;  // what the workers share with the pool (defined with them)

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace tun_service
