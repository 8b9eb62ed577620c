// ChangeDebounce: when a burst of store changes is acted on. A refresh is due once the store
// has been quiet for kQuietPeriod after its last change, and never sooner than
// kMinimumInterval after the previous refresh began, so a flapping network costs at most one
// refresh a second. Pure: it is told the instants and keeps no clock or thread.
#pragma once

#include <chrono>
#include <optional>

#include "common/deadline.hpp"

namespace tun_service {

class ChangeDebounce {
public:
    static constexpr auto kQuietPeriod = std::chrono::milliseconds(250);
    static constexpr auto kMinimumInterval = std::chrono::seconds(1);

    void changed(common::Instant at);

    // When the pending changes are to be acted on; nothing when none are pending.
    std::optional<common::Instant> due() const;

    // A refresh began at `at`; the changes seen so far are its business.
    void acted(common::Instant at);

private:
    std::optional<common::Instant> last_change_;
    std::optional<common::Instant> last_action_;
};

}  // namespace tun_service
