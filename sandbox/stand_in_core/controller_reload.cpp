#include "controller_reload.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace stand_in_core {

namespace {

constexpr std::size_t kBodyLimit = 64 * 1024;

std::string answer(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string error_answer(const std::string& message) {
    return answer(400, "Bad Request", nlohmann::json{{"message", message}}.dump());
}

void log_info(const std::string& text) {
    const std::string line = "level=info msg=\"" + text + "\"\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// The body of a request whose headers end at `head_end`, completed from the connection up to
// its Content-Length.
std::optional<std::string> read_body(const std::string& request, std::size_t head_end, int connection) {
    std::size_t length = 0;
    std::istringstream headers(request.substr(0, head_end));
    for (std::string line; std::getline(headers, line);) {
        if (line.rfind("Content-Length:", 0) != 0) continue;
        try {
            length = std::stoul(line.substr(15));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    if (length > kBodyLimit) return std::nullopt;
    std::string body = request.substr(head_end + 4);
    char chunk[4096];
    while (body.size() < length) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    return body.substr(0, length);
}

std::string reload(const std::string& request, int connection, nlohmann::json& config) {
    const auto head_end = request.find("\r\n\r\n");
    auto body = read_body(request, head_end, connection);
    if (!body) return error_answer("body unreadable");
    const auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("path") || !parsed["path"].is_string()) {
        return error_answer("body must name a path");
    }
    const std::string path = parsed["path"];
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    auto loaded = nlohmann::json::parse(text.str(), nullptr, false);
    if (!file || !loaded.is_object()) return error_answer("cannot load " + path);
    config = std::move(loaded);
    const nlohmann::json dns = config.value("dns", nlohmann::json::object());
    const nlohmann::json policy = dns.is_object() ? dns.value("nameserver-policy", nlohmann::json::object())
                                                  : nlohmann::json::object();
    log_info("stand-in reloaded " + path);
    log_info("stand-in nameserver-policy " + policy.dump());
    return "HTTP/1.0 204 No Content\r\n\r\n";
}

bool key_matches(const std::string& key, const std::string& name) {
    if (key.rfind("+.", 0) == 0) {
        const std::string domain = key.substr(2);
        return name == domain || (name.size() > domain.size() && name.ends_with("." + domain));
    }
    return key == name;
}

std::string query(const std::string& request, const nlohmann::json& config) {
    const std::string target = request.substr(4, request.find(' ', 4) - 4);
    const auto at = target.find("name=");
    if (at == std::string::npos) return error_answer("name missing");
    std::string name = target.substr(at + 5);
    name = name.substr(0, name.find('&'));
    nlohmann::json servers = policy_servers(config, name);
    if (servers.empty()) servers = nlohmann::json::array({"fake-ip"});
    log_info("stand-in resolved " + name + " via " + servers.dump());
    return answer(200, "OK", nlohmann::json{{"name", name}, {"servers", servers}}.dump());
}

}  // namespace

nlohmann::json policy_servers(const nlohmann::json& config, const std::string& name) {
    const auto dns = config.find("dns");
    if (dns == config.end() || !dns->is_object()) return nlohmann::json::array();
    const auto policy = dns->find("nameserver-policy");
    if (policy == dns->end() || !policy->is_object()) return nlohmann::json::array();
    std::string best;
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& [key, value] : policy->items()) {
        if (key_matches(key, name) && key.size() > best.size()) {
            best = key;
            servers = value.is_array() ? value : nlohmann::json::array({value});
        }
    }
    return servers;
}

std::optional<std::string> answer_reload_or_query(const std::string& request, int connection, nlohmann::json& config) {
    if (request.starts_with("PUT /configs?force=true HTTP/1.") || request.starts_with("PUT /configs HTTP/1.")) {
        return reload(request, connection, config);
    }
    if (request.starts_with("GET /dns/query?")) return query(request, config);
    return std::nullopt;
}

}  // namespace stand_in_core
