#include "session_steps.hpp"

#include <thread>

#include "startup_progress.hpp"

namespace e2e {

using namespace std::chrono_literals;

std::expected<StartedSession, std::string> start_session(const std::string& config,
                                                         std::optional<tun_tailscale::TailscaleDns> tailscale) {
    auto fd = connect_as(kOwnerUid);
    if (!fd) return std::unexpected("connect failed");
    if (!tun_service_shared::write_request(fd->get(), tun_service_shared::StartRequest{config, tailscale})) {
        return std::unexpected("write failed");
    }
    auto reply = tun_service_shared::read_reply(fd->get());
    if (!reply) return std::unexpected("no reply: " + reply.error().message);
    if (reply->error) return std::unexpected(*reply->error);
    if (!reply->pid) return std::unexpected("no pid");
    return StartedSession{std::move(*fd), *reply->pid, reply->body.value_or("")};
}

std::optional<std::string> wait_until_ready(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last = "no answer";
    while (std::chrono::steady_clock::now() < deadline) {
        auto reply = request(tun_service_shared::ControllerRequest{pid, "/configs"});
        if (reply) {
            const auto progress = tools::judge_startup_reply(*reply);
            if (progress.state == tools::StartupProgress::State::Ready) return std::nullopt;
            last = progress.detail;
            if (progress.state == tools::StartupProgress::State::Failed) return last;
        } else {
            last = reply.error().message;
        }
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

bool temporary_dns_published() { return !configd_get(kTemporaryDnsKey).is_null(); }

std::string default_nameserver() {
    const auto output = run_program({"/usr/sbin/scutil", "--dns"}).out;
    const auto at = output.find("nameserver[0] : ");
    if (at == std::string::npos) return {};
    const auto start = at + std::string("nameserver[0] : ").size();
    return output.substr(start, output.find('\n', start) - start);
}

tun_tailscale::TailscaleDns sample_tailscale() { return {"tail1234.ts.net", {"laptop"}}; }

}  // namespace e2e
