#include "tun_service/service_context.hpp"

#include "tun_connectivity/verify_connectivity.hpp"
#include "tun_dns/flush_dns_cache.hpp"
#include "tun_dns/restore_dns.hpp"
#include "tun_dns/system_dns_context.hpp"
#include "tun_dns/temporary_dns.hpp"

namespace tun_service {

PlatformOperations production_operations() {
    PlatformOperations operations;
    operations.flush_dns_cache = [] { return tun_dns::flush_dns_cache(); };
    operations.dns_context = [] { return tun_dns::dns_context(); };
    operations.apply = [](const std::string& run_dir, const tun_dns::DnsContext& context) {
        return tun_dns::apply(run_dir, context);
    };
    operations.restore_dns = [](const RunDirectory& run_directory) {
        return tun_dns::restore_dns(run_directory.fd(), [] { return tun_dns::flush_dns_cache(); });
    };
    operations.verify_connectivity = [] { return tun_connectivity::verify_connectivity(); };
    return operations;
}

}  // namespace tun_service
