// The temporary default DNS: one DNS entity that the service publishes in the dynamic store
// as a temporary value while a proxy session runs. It claims the default domain with the
// highest order and names 127.0.0.1 as its only server.
//
// A temporary value lives as long as the store connection that added it, so apply() starts a
// publication thread that owns that connection for the whole session: it checks that the DNS
// state still equals the context's snapshot, publishes, checks again, reports readiness and
// then waits for the stop signal; on stop it withdraws the entity only when the value under
// the key is still the one it published, and ends, which closes the connection. A process
// that dies leaves nothing behind because the daemon drops the value with the connection.
//
// At most one publication exists per PublicationSlot (in production, the one process-wide
// slot). apply() holds the slot while it waits (at most 3 seconds) for readiness; the stop
// step holds it only to take the publication out, never while joining. Lock order: the
// session slot first, then the publication slot. The publication thread takes no lock of
// its own caller's.
//
// While published, the entity can be replaced in place (replace_temporary_dns): the thread
// sets the new payload under the same key on its own connection, so the key never goes
// missing and the entity stays temporary, and from then on withdraws only that new payload.
//
// Ownership: the slot owns the stop sender and the thread handle; destroying a TemporaryDns
// stops and joins its thread. After a time-out the thread is left to finish on its own: it
// then finds nobody listening, withdraws and ends, owning everything it uses.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/client_error.hpp"
#include "tun_dns/channel.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_dns/platform/dynamic_store.hpp"

namespace tun_dns {

struct StopSignal {};

// A new payload (binary property list) for the published entity, and where the thread
// reports the outcome.
struct Replacement {
    std::string payload;
    Sender<common::Result<void>> done;
};

using PublicationCommand = std::variant<StopSignal, Replacement>;

// A running publication: the command sender and the thread that holds the entity.
struct TemporaryDns {
    Sender<PublicationCommand> stop;
    std::thread thread;
    // Written by the thread just before it returns; empty when it ended abnormally.
    std::shared_ptr<std::optional<common::Result<void>>> result;

    TemporaryDns() = default;
    TemporaryDns(TemporaryDns&&) noexcept = default;
    TemporaryDns& operator=(TemporaryDns&&) noexcept = delete;
    ~TemporaryDns();
};

class PublicationSlot {
public:
    PublicationSlot() = default;
    PublicationSlot(const PublicationSlot&) = delete;
    PublicationSlot& operator=(const PublicationSlot&) = delete;

    bool occupied();

private:
    friend common::Result<void> apply_with(PublicationSlot&, const StoreConnector&, const DnsContext&);
    friend std::optional<TemporaryDns> take_publication(PublicationSlot&);
    friend common::Result<void> replace_temporary_dns(PublicationSlot&, const std::vector<std::string>&);

    std::mutex mutex_;
    std::optional<TemporaryDns> content_;
};

// The process-wide slot that the production apply and restore_dns use.
PublicationSlot& publication_slot();

// The DNS entity to publish, as a binary property list: "ServerAddresses" ["127.0.0.1"],
// "SupplementalMatchDomains" [""], "SupplementalMatchOrders" [1], "SearchOrder" 1 and, when
// the list is non-empty, "SearchDomains" with the given domains in order.
common::Result<std::string> temporary_payload(const std::vector<std::string>& search_domains);

// Publishes the temporary default DNS for `context` (its snapshot and search domains are
// copied). `run_dir` is not used; it keeps the operation table's signature.
common::Result<void> apply(const std::string& run_dir, const DnsContext& context);

common::Result<void> apply_with(PublicationSlot& slot, const StoreConnector& connect, const DnsContext& context);

// Replaces the published entity's payload with the one for `search_domains`, waiting at most
// 3 seconds (holding the slot, as apply does). Fails, leaving the entity as it was, when
// nothing is published, when the value under the key is no longer the one published here, or
// when the store refuses.
common::Result<void> replace_temporary_dns(PublicationSlot& slot, const std::vector<std::string>& search_domains);

// The stop step, for restore_dns: takes the publication out of the slot, stops it and joins
// its thread. The slot is empty afterwards, whatever the outcome.
enum class StopOutcome { NothingPublished, Withdrawn };
common::Result<StopOutcome> stop_temporary_dns(PublicationSlot& slot);

// Takes the publication out of the slot without stopping it (the slot is then empty).
std::optional<TemporaryDns> take_publication(PublicationSlot& slot);

}  // namespace tun_dns
