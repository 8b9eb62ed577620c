// The bound on parse children running at once, shared by every connection thread.
//
// Each child may take up to kParseChildAddressSpace and a core's worth of CPU; four at once
// keep the worst case of hostile clients to a few GiB of the machine and leave cores for
// everything else, while a real client, which sends one configuration at a time, never
// waits. A request beyond the bound waits for a slot until its own deadline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/deadline.hpp"

namespace tun_service {

inline constexpr std::size_t kMaxConcurrentParses = 4;

class ParseSlots {
public:
    explicit ParseSlots(std::size_t slots) : free_(slots) {}

    // Held for as long as it lives; empty when no slot came free before the deadline.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(ParseSlots* owner) : owner_(owner) {}
        Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (owner_ != nullptr) owner_->release();
        }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        ParseSlots* owner_ = nullptr;
    };

    Slot acquire(common::Instant deadline);

    // The process's one set of kMaxConcurrentParses slots.
    static ParseSlots& shared();

private:
    void release();

    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

}  // namespace tun_service
