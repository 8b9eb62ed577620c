#include "tun_service/intake/parse_slots.hpp"

namespace tun_service {

ParseSlots::Slot ParseSlots::acquire(common::Instant deadline) {
    std::unique_lock lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [this] { return free_ > 0; })) return Slot();
    --free_;
    return Slot(this);
}

void ParseSlots::release() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

ParseSlots& ParseSlots::shared() {
    static ParseSlots slots(kMaxConcurrentParses);
    return slots;
}

}  // namespace tun_service
