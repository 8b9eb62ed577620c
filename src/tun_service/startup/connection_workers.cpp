#include "tun_service/startup/connection_workers.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tun_service {

struct ConnectionWorkers::Shared {
    Shared(std::size_t max, std::chrono::nanoseconds idle, std::size_t stack)
        : max_workers(max), idle_lifetime(idle), stack_size(stack) {}

    const std::size_t max_workers;
    const std::chrono::nanoseconds idle_lifetime;
    const std::size_t stack_size;

    mutable std::mutex mutex;
    std::condition_variable job_ready;
    std::deque<Job> jobs;      // handed over, not yet taken by a worker
    std::size_t workers = 0;   // existing, busy or idle
    std::size_t waiting = 0;   // idle, waiting in job_ready
};

namespace {

struct WorkerStart {
    std::shared_ptr<ConnectionWorkers::Shared> shared;
    ConnectionWorkers::Job first;
};

}  // namespace

namespace {

// Runs jobs until none comes for the idle lifetime. Each job is destroyed (and with it
// whatever it holds, such as the connection) before the worker waits again.
void serve_jobs(const std::shared_ptr<ConnectionWorkers::Shared>& shared, ConnectionWorkers::Job job) {
    for (;;) {
        job();
        job = {};
        std::unique_lock lock(shared->mutex);
        if (shared->jobs.empty()) {
            ++shared->waiting;
            const bool handed = shared->job_ready.wait_for(lock, shared->idle_lifetime,
                                                           [&] { return !shared->jobs.empty(); });
            --shared->waiting;
            if (!handed) {
                --shared->workers;
                return;
            }
        }
        job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
    }
}

void* worker_main(void* raw) {
    auto* start = static_cast<WorkerStart*>(raw);
    auto shared = std::move(start->shared);
    auto job = std::move(start->first);
    delete start;
    serve_jobs(shared, std::move(job));
    return nullptr;
}

// A detached thread on a stack of `stack_size`, or false when the system gives none.
bool start_worker(std::unique_ptr<WorkerStart> start, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    bool started = ::pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                   ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    if (started) {
        pthread_t thread;
        started = ::pthread_create(&thread, &attributes, worker_main, start.get()) == 0;
        if (started) (void)start.release();  // the worker owns it now
    }
    ::pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace

ConnectionWorkers::ConnectionWorkers(std::size_t max_workers, std::chrono::nanoseconds idle_lifetime,
                                     std::size_t stack_size)
    : shared_(std::make_shared<Shared>(max_workers, idle_lifetime, stack_size)) {}

// Idle workers find out by themselves, at the end of their idle lifetime.
ConnectionWorkers::~ConnectionWorkers() = default;

bool ConnectionWorkers::run(Job job) {
    {
        std::unique_lock lock(shared_->mutex);
        // An idle worker not yet promised a job takes it; at the bound the next worker to
        // finish does.
        if (shared_->waiting > shared_->jobs.size() || shared_->workers >= shared_->max_workers) {
            shared_->jobs.push_back(std::move(job));
            lock.unlock();
            shared_->job_ready.notify_one();
            return true;
        }
        ++shared_->workers;
    }
    if (start_worker(std::make_unique<WorkerStart>(WorkerStart{shared_, std::move(job)}), shared_->stack_size)) {
        return true;
    }
    std::lock_guard lock(shared_->mutex);
    --shared_->workers;
    return false;
}

std::size_t ConnectionWorkers::workers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

std::size_t ConnectionWorkers::idle() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting;
}

}  // namespace tun_service
