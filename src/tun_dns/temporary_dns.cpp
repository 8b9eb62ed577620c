#include "tun_dns/temporary_dns.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "common/deadline.hpp"
#include "tun_dns/dns_messages.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/system_backend.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/plist_text.hpp"

namespace tun_dns {

namespace {

constexpr auto kReadyWait = std::chrono::seconds(3);

constexpr std::string_view kFixedPayload =
    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ServerAddresses</key><array><string>127.0.0.1"
    "</string></array><key>SupplementalMatchDomains</key><array><string></string></array><key>"
    "SupplementalMatchOrders</key><array><integer>1</integer></array><key>SearchOrder</key><integer>1"
    "</integer></dict></plist>";

using ReadyMessage = common::Result<void>;

struct PublicationJob {
    StoreConnector connect;
    std::string snapshot;
    std::string payload;
    Sender<ReadyMessage> ready;
    Receiver<PublicationCommand> stop;
};

// Removes the entity only when the value under the key is still the one published here.
common::Result<void> withdraw(DynamicStore& store, const std::string& key, PlistRef payload) {
    const Owned current = store.copy_value(key);
    if (current && plist_equal(current.get(), payload) && !store.remove_value(key)) {
        return common::fail("撤销临时默认 DNS 失败");
    }
    return {};
}

// Sets `replacement` under the key when the value there is still `published`, which then
// becomes the replacement.
common::Result<void> replace_published(DynamicStore& store, const std::string& key, std::string_view replacement,
                                       Owned& published) {
    auto payload = plist_from_bytes(replacement);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const Owned current = store.copy_value(key);
    if (!current || !plist_equal(current.get(), published.get())) return common::fail("临时默认 DNS 已被替换");
    if (!store.set_value(key, payload->get())) return common::fail("无法更新临时默认 DNS");
    published = std::move(*payload);
    return {};
}

// The thread's own result. Failures of the publication go to `apply` over the ready channel;
// the thread itself then ends with success, and the store connection closing with it takes
// back anything it added.
common::Result<void> publish_and_hold(PublicationJob& job) {
    auto report = [&job](common::ClientError error) -> common::Result<void> {
        job.ready.send(std::unexpected(std::move(error)));
        return {};
    };

    auto store = open_store_with(job.connect);
    if (!store) return report(store.error());
    auto expected = plist_from_bytes(job.snapshot);
    if (!expected) return report(expected.error());
    auto current = copy_snapshot(**store);
    if (!current) return report(current.error());
    if (!plist_equal(current->get(), expected->get())) return report({"启动期间 DNS 设置已改变，请重新连接"});

    auto key = string_for_plist(kTemporaryDnsKey);
    if (!key) return report(key.error());
    auto payload = plist_from_bytes(job.payload);
    if (!payload) return report(payload.error());
    if (!(*store)->add_temporary_value(*key, payload->get())) {
        return report({"无法发布临时默认 DNS；系统不支持或同名 DNS 服务已存在"});
    }
    auto after = copy_snapshot(**store);
    if (!after) return report(after.error());
    if (!plist_equal(after->get(), expected->get())) return report({"发布期间 DNS 设置已改变，请重新连接"});

    // Nobody listening means apply gave up waiting: withdraw at once.
    Owned published = std::move(*payload);
    if (!job.ready.send(ReadyMessage{})) return withdraw(**store, *key, published.get());
    job.ready.reset();
    for (;;) {
        auto received = job.stop.receive();
        auto* command = std::get_if<PublicationCommand>(&received);
        if (command == nullptr || std::holds_alternative<StopSignal>(*command)) break;
        auto& replacement = std::get<Replacement>(*command);
        replacement.done.send(replace_published(**store, *key, replacement.payload, published));
    }
    return withdraw(**store, *key, published.get());
}

void run_publication(PublicationJob job, std::shared_ptr<std::optional<common::Result<void>>> result) {
    try {
        auto outcome = publish_and_hold(job);
        *result = std::move(outcome);
    } catch (...) {
        // No result: the stop step reports that the thread ended abnormally.
    }
}

}  // namespace

TemporaryDns::~TemporaryDns() {
    stop.reset();
    if (thread.joinable()) thread.join();
}

bool PublicationSlot::occupied() {
    std::lock_guard lock(mutex_);
    return content_.has_value();
}

PublicationSlot& publication_slot() {
    static PublicationSlot slot;
    return slot;
}

common::Result<std::string> temporary_payload(const std::vector<std::string>& search_domains) {
    auto payload = plist_from_bytes(kFixedPayload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!search_domains.empty()) {
        Owned domains = plist_make_array();
        if (!domains) return common::fail(kCannotReadNetworkSettings);
        for (const auto& domain : search_domains) {
            auto text = plist_string_from(domain);
            if (!text) return std::unexpected(std::move(text.error()));
            plist_array_append(domains.get(), std::move(*text));
        }
        plist_dictionary_set(payload->get(), "SearchDomains", std::move(domains));
    }
    return plist_bytes(payload->get());
}

common::Result<void> apply(const std::string&, const DnsContext& context) {
    return apply_with(publication_slot(), connect_system_store, context);
}

common::Result<void> apply_with(PublicationSlot& slot, const StoreConnector& connect, const DnsContext& context) {
    std::lock_guard lock(slot.mutex_);
    if (slot.content_) return common::fail("临时默认 DNS 已被另一会话占用");

    auto [ready_sender, ready] = make_channel<ReadyMessage>();
    auto [stop_sender, stop_receiver] = make_channel<PublicationCommand>();
    auto payload = temporary_payload(context.search_domains);
    if (!payload) return std::unexpected(std::move(payload.error()));

    TemporaryDns publication;
    publication.result = std::make_shared<std::optional<common::Result<void>>>();
    try {
        publication.thread = std::thread(run_publication,
                                         PublicationJob{connect, context.snapshot, std::move(*payload),
                                                        std::move(ready_sender), std::move(stop_receiver)},
                                         publication.result);
    } catch (const std::system_error&) {
        return common::fail("无法启动临时 DNS 服务线程");
    }
    publication.stop = std::move(stop_sender);

    auto message = ready.receive_until(common::deadline_after(kReadyWait));
    ready.reset();
    if (auto* received = std::get_if<ReadyMessage>(&message)) {
        if (*received) {
            slot.content_.emplace(std::move(publication));
            return {};
        }
        publication.thread.join();
        return std::unexpected(std::move(received->error()));
    }
    publication.stop.reset();
    if (std::holds_alternative<TimedOut>(message)) {
        // The thread withdraws as soon as it gets that far and ends on its own.
        publication.thread.detach();
    }
    return common::fail("发布临时默认 DNS 超时");
}

common::Result<void> replace_temporary_dns(PublicationSlot& slot, const std::vector<std::string>& search_domains) {
    std::lock_guard lock(slot.mutex_);
    if (!slot.content_) return common::fail("临时默认 DNS 未发布");
    auto payload = temporary_payload(search_domains);
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto [done_sender, done] = make_channel<common::Result<void>>();
    if (!slot.content_->stop.send(Replacement{std::move(*payload), std::move(done_sender)})) {
        return common::fail("临时默认 DNS 未发布");
    }
    auto outcome = done.receive_until(common::deadline_after(kReadyWait));
    if (auto* result = std::get_if<common::Result<void>>(&outcome)) return std::move(*result);
    return common::fail("更新临时默认 DNS 超时");
}

std::optional<TemporaryDns> take_publication(PublicationSlot& slot) {
    std::lock_guard lock(slot.mutex_);
    std::optional<TemporaryDns> taken;
    if (slot.content_) {
        taken.emplace(std::move(*slot.content_));
        slot.content_.reset();
    }
    return taken;
}

common::Result<StopOutcome> stop_temporary_dns(PublicationSlot& slot) {
    auto publication = take_publication(slot);
    if (!publication) return StopOutcome::NothingPublished;
    publication->stop.send(PublicationCommand{StopSignal{}});
    publication->thread.join();
    publication->stop.reset();
    if (!publication->result || !publication->result->has_value()) return common::fail("临时 DNS 服务线程异常退出");
    if (!**publication->result) return std::unexpected((**publication->result).error());
    return StopOutcome::Withdrawn;
}

}  // namespace tun_dns
