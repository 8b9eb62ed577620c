// The serial dispatch queue a watching store connection has its changes delivered on (macOS
// only). Each function is one libdispatch call; the queue is opaque here so that the
// SystemConfiguration wrappers need no libdispatch header of their own.
#pragma once

namespace tun_dns {

// dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL); null on failure.
void* create_serial_queue(const char* label);

// dispatch_sync_f with an empty function: returns once everything queued before it has run.
void drain_serial_queue(void* queue);

// dispatch_release.
void release_serial_queue(void* queue);

}  // namespace tun_dns
