#include "tun_service/service_context.hpp"

#include "tun_dns/flush_dns_cache.hpp"

namespace tun_service {

PlatformOperations production_operations() {
    PlatformOperations operations;
    operations.flush_dns_cache = [] { return tun_dns::flush_dns_cache(); };
    // Placeholder until the DNS management lands: reads no system state.
    operations.dns_context = []() -> common::Result<tun_dns::DnsContext> {
        return common::fail("无法读取 macOS 网络设置");
    };
    // Placeholder until the DNS management lands: publishes nothing.
    operations.apply = [](const std::string&, const tun_dns::DnsContext&) -> common::Result<void> {
        return common::fail("无法读取 macOS 网络设置");
    };
    // Placeholder until the DNS management lands: restores nothing and has not flushed.
    operations.restore_dns = [](const std::string&) -> common::Result<tun_dns::RestoreOutcome> {
        return tun_dns::RestoreOutcome{.flushed = false};
    };
    // Placeholder until the connectivity verification lands.
    operations.verify_connectivity = []() -> common::Result<void> {
        return common::fail("connectivity verification is not available");
    };
    return operations;
}

}  // namespace tun_service
