#include "controller_stall.hpp"

namespace stand_in_core {

void ControllerStall::answered() {
    if (left_ && *left_ > 0) --*left_;
}

}  // namespace stand_in_core
