#include "tun_service_shared/protocol/protocol.hpp"
