#include "tun_dns/platform/dispatch_queue.hpp"

#include <dispatch/dispatch.h>

namespace tun_dns {

namespace {

void nothing(void*) {}

}  // namespace

void* create_serial_queue(const char* label) { return dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL); }

void drain_serial_queue(void* queue) { dispatch_sync_f(static_cast<dispatch_queue_t>(queue), nullptr, nothing); }

void release_serial_queue(void* queue) { dispatch_release(static_cast<dispatch_queue_t>(queue)); }

}  // namespace tun_dns
