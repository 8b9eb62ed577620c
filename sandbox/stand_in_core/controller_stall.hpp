// A stand-in core that stops accepting on its controller socket, as a hung core does: after a
// given number of answered requests it keeps the socket bound and listening but never accepts
// again, so connections wait in its queue until the queue is full. Without a number it always
// accepts.
#pragma once

#include <optional>

namespace stand_in_core {

class ControllerStall {
public:
    explicit ControllerStall(std::optional<long> answers_before_stall) : left_(answers_before_stall) {}

    bool accepting() const { return !left_ || *left_ > 0; }
    // Counts one answered request; the one that uses up the number starts the stall.
    void answered();

private:
    std::optional<long> left_;
};

}  // namespace stand_in_core
