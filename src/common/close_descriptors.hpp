// Closing every descriptor from 3 up in a child that has just been forked, before it runs a
// program or does the one job it was forked for: the child is a copy taken at one instant,
// so nobody else opens descriptors in it meanwhile, and nothing of the parent's (sockets,
// pipes, files) stays held by it. Both functions are safe between fork and exec (only
// async-signal-safe calls), but descriptor_limit is meant to be called before the fork.
#pragma once

namespace common {

// One past the highest descriptor the process may hold.
int descriptor_limit();

// Closes every descriptor from 3 up to `limit` but `keep` (-1: none kept).
void close_descriptors_from_3(int keep, int limit);

}  // namespace common
