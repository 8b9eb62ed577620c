#include "startup_progress.hpp"

#include <nlohmann/json.hpp>

namespace tools {

namespace {

using nlohmann::json;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The proxy core has not yet opened its controller, or its DNS listener is not yet up.
bool transient(const std::string& message) {
    return message == "正在等待本机 DNS 入口就绪" || starts_with(message, "connect private TUN controller: ") ||
           starts_with(message, "read TUN controller: ") || message == "TUN controller response invalid";
}

bool flag(const json& body, const char* pointer) {
    const json::json_pointer at(pointer);
    return body.contains(at) && body.at(at).is_boolean() && body.at(at).get<bool>();
}

std::string compact(const json& value) { return value.dump(); }

}  // namespace

StartupProgress judge_startup_reply(const tun_service_shared::Reply& reply) {
    if (reply.error) {
        if (transient(*reply.error)) return {StartupProgress::State::Waiting, *reply.error};
        return {StartupProgress::State::Failed, *reply.error};
    }
    const std::string answer = reply.body.value_or("");
    const auto blank = answer.find("\r\n\r\n");
    if (blank == std::string::npos) return {StartupProgress::State::Waiting, "controller answer without a body"};
    const json body = json::parse(answer.substr(blank + 4), nullptr, false);
    if (body.is_discarded()) return {StartupProgress::State::Waiting, "controller answer is not JSON"};
    if (flag(body, "/tun/enable") && flag(body, "/tun/auto-route")) return {StartupProgress::State::Ready, {}};
    return {StartupProgress::State::Waiting, "TUN interface not up yet"};
}

std::vector<std::string> split_dns_summary(const std::string& effective_config) {
    std::vector<std::string> lines;
    const json config = json::parse(effective_config, nullptr, false);
    if (!config.is_object()) return lines;
    const auto dns = config.find("dns");
    if (dns != config.end() && dns->is_object()) {
        for (const char* key : {"enhanced-mode", "listen"}) {
            if (dns->contains(key)) lines.push_back(std::string("dns.") + key + " = " + compact((*dns)[key]));
        }
        const auto policy = dns->find("nameserver-policy");
        if (policy != dns->end() && policy->is_object()) {
            for (const auto& [domain, servers] : policy->items()) {
                lines.push_back("dns.nameserver-policy[" + domain + "] = " + compact(servers));
            }
        }
    }
    const auto hosts = config.find("hosts");
    if (hosts != config.end() && hosts->is_object()) {
        for (const auto& [name, target] : hosts->items()) lines.push_back("hosts[" + name + "] = " + compact(target));
    }
    return lines;
}

}  // namespace tools
