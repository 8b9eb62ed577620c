// Large client configurations for the intake benchmarks: a realistic one, and one shaped
// to stress the check of bootstrap-DNS outbounds.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// A realistic configuration of about `target_size` bytes; never smaller than one entry of
// each part (about 8 KB), however small the target.
std::string make_large_config(std::size_t target_size);

// A configuration whose bulk is bootstrap-DNS outbounds: many interface-bound "direct"
// proxies, each named by one "default-nameserver" entry, and many rules, grown to just
// under the requested size. Each of those proxies is checked against every DNS list, rule
// and group, so this shape shows whether that check stays linear.
std::string make_bootstrap_heavy_config(std::size_t target_size);

}  // namespace bench
