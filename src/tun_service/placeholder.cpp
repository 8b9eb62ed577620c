#include "tun_service/service_context.hpp"
