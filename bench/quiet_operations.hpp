// The platform table of a benchmark that measures the service's own work: every DNS and
// verification operation succeeds at once and touches nothing.
#pragma once

#include <string>

#include "tun_service/service_context.hpp"

namespace bench {

inline tun_service::PlatformOperations quiet_operations() {
    tun_service::PlatformOperations operations;
    operations.flush_dns_cache = [] { return common::Result<void>(); };
    operations.dns_context = [] { return common::Result<tun_dns::DnsContext>(tun_dns::DnsContext{}); };
    operations.apply = [](const std::string&, const tun_dns::DnsContext&) { return common::Result<void>(); };
    operations.restore_dns = [](const tun_service::RunDirectory&) {
        return common::Result<tun_dns::RestoreOutcome>(tun_dns::RestoreOutcome{});
    };
    operations.verify_connectivity = [] { return common::Result<void>(); };
    return operations;
}

}  // namespace bench
