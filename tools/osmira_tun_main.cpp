// osmira-tun: the command line client of the TUN service, for people and scripts.
//
//   osmira-tun status
//   osmira-tun start CONFIG.yaml [--tailscale-suffix SUFFIX [--tailscale-name NAME]...]
//                                [--duration SECONDS]
//   osmira-tun verify PID
//   osmira-tun controller PID PATH
//   osmira-tun check CONFIG.yaml
//
// Every command but `check` talks to the service at its control socket (--socket PATH, before
// the command, overrides it). `check` runs the service's configuration intake offline and prints
// the effective configuration, or exactly the message the service would answer.
// Exit status: 0 success, 1 failure, 2 bad usage.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_client.hpp"
#include "start_session.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"

namespace {

using namespace std::chrono_literals;
namespace protocol = tun_service_shared;

// Where the installed service's proxy core serves its controller; `check` shows the
// configuration exactly as the service would run it.
constexpr const char* kInstalledControllerSocket =
    "/Library/PrivilegedHelperTools/com.osmira.tun-service/run/controller.sock";

int usage() {
    std::cerr << "usage: osmira-tun [--socket PATH] COMMAND\n"
                 "  status\n"
                 "  start CONFIG.yaml [--tailscale-suffix SUFFIX [--tailscale-name NAME]...] [--duration SECONDS]\n"
                 "  verify PID\n"
                 "  controller PID PATH\n"
                 "  check CONFIG.yaml\n";
    return 2;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::uint32_t> parse_pid(const std::string& text) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long long value = std::stoull(text);
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

int print_reply(const common::Result<protocol::Reply>& reply) {
    if (!reply) {
        std::cerr << reply.error().message << "\n";
        return 1;
    }
    if (reply->error) {
        std::cerr << *reply->error << "\n";
        return 1;
    }
    if (reply->body) std::cout << *reply->body << (reply->body->ends_with('\n') ? "" : "\n");
    return 0;
}

int status(const std::string& socket) {
    auto reply = tools::request_once(socket, protocol::StatusRequest{}, 10s);
    if (!reply) {
        std::cerr << reply.error().message << "\n";
        return 1;
    }
    if (reply->error) {
        std::cerr << *reply->error << "\n";
        return 1;
    }
    if (reply->pid) {
        std::cout << "session running, proxy core pid " << *reply->pid << "\n";
    } else {
        std::cout << "no session running\n";
    }
    return 0;
}

int check(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }
    auto prepared = protocol::prepare_configs(*text, kInstalledControllerSocket);
    if (!prepared) {
        std::cerr << prepared.error().message << "\n";
        return 1;
    }
    const auto value = nlohmann::json::parse(*prepared, nullptr, false);
    std::cout << (value.is_discarded() ? *prepared : value.dump(2)) << "\n";
    return 0;
}

int start(const std::string& socket, const std::vector<std::string>& args) {
    tools::StartOptions options;
    options.socket_path = socket;
    if (args.empty()) return usage();
    auto text = read_file(args[0]);
    if (!text) {
        std::cerr << "cannot read " << args[0] << "\n";
        return 1;
    }
    options.config_text = std::move(*text);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size()) return usage();
        const std::string& value = args[++i];
        if (args[i - 1] == "--tailscale-suffix") {
            if (!options.tailscale) options.tailscale.emplace();
            options.tailscale->suffix = value;
        } else if (args[i - 1] == "--tailscale-name") {
            if (!options.tailscale) options.tailscale.emplace();
            options.tailscale->names.push_back(value);
        } else if (args[i - 1] == "--duration") {
            try {
                options.duration = std::chrono::milliseconds(static_cast<long long>(std::stod(value) * 1000));
            } catch (const std::exception&) {
                return usage();
            }
        } else {
            return usage();
        }
    }
    return tools::run_start(options);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket = tools::kControlSocketPath;
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "status" && rest.empty()) return status(socket);
    if (command == "check" && rest.size() == 1) return check(rest[0]);
    if (command == "start") return start(socket, rest);
    if (command == "verify" && rest.size() == 1) {
        auto pid = parse_pid(rest[0]);
        if (!pid) return usage();
        auto reply = tools::request_once(socket, protocol::VerifyRequest{*pid}, 20s);
        if (reply && !reply->error) std::cout << "verified\n";
        return print_reply(reply);
    }
    if (command == "controller" && rest.size() == 2) {
        auto pid = parse_pid(rest[0]);
        if (!pid) return usage();
        return print_reply(tools::request_once(socket, protocol::ControllerRequest{*pid, rest[1]}, 10s));
    }
    return usage();
}
