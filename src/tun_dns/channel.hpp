// A small unbounded multi-producer channel between threads, in the manner of a Rust mpsc
// channel: any number of Senders (copyable) and one Receiver (movable). receive() reports
// when a value arrives, when every sender is gone (Disconnected), or when the deadline
// passes; send() fails once the receiver is gone. Senders and the receiver may live on
// different threads; the shared state lives as long as either end does.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/deadline.hpp"

namespace tun_dns {

namespace channel_detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

struct Disconnected {};
struct TimedOut {};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped) or this sender was reset.
    bool send(T value) {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->changed.notify_all();
        return true;
    }

    // Destroys this sender now; the receiver sees Disconnected once no sender is left.
    void reset() {
        if (!shared_) return;
        {
            std::lock_guard lock(shared_->mutex);
            --shared_->senders;
        }
        shared_->changed.notify_all();
        shared_.reset();
    }

private:
    void attach() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    using Outcome = std::variant<T, Disconnected, TimedOut>;

    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // Blocks until a value arrives or every sender is gone.
    Outcome receive() { return receive_until(std::nullopt); }

    Outcome receive_until(std::optional<common::Instant> deadline) {
        if (!shared_) return Disconnected{};
        std::unique_lock lock(shared_->mutex);
        for (;;) {
            if (!shared_->queue.empty()) {
                T value = std::move(shared_->queue.front());
                shared_->queue.pop_front();
                return value;
            }
            if (shared_->senders == 0) return Disconnected{};
            if (!deadline) {
                shared_->changed.wait(lock);
            } else if (shared_->changed.wait_until(lock, *deadline) == std::cv_status::timeout &&
                       shared_->queue.empty() && shared_->senders != 0) {
                return TimedOut{};
            }
        }
    }

    // Destroys the receiver now; later sends fail and queued values are dropped.
    void reset() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue);
        }
        shared_.reset();
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tun_dns
