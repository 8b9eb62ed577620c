// A realistic large client configuration for the intake benchmark: thousands of proxies of
// every accepted type, selection groups, inline domain providers and rules, in both block
// and flow style, grown to just under the requested size.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

std::string make_large_config(std::size_t target_size);

}  // namespace bench
