// The libplist node behind a PlistRef, for code that exists only where the libplist model is
// linked (the Linux sandbox's tools) and reads kinds the seam does not cover (booleans, reals,
// integers). The seam hands values out as const pointers; libplist's nodes are mutable.
#pragma once

#include <plist/plist.h>

#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

inline plist_t libplist_node(PlistRef value) { return const_cast<void*>(value); }

}  // namespace tun_dns
