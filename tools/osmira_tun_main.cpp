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
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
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

constexpr const char* kUsage =
    "usage: osmira-tun [--socket PATH] COMMAND\n"
    "  status\n"
    "  start CONFIG.yaml [--tailscale-suffix SUFFIX [--tailscale-name NAME]...] [--duration SECONDS]\n"
    "  verify PID\n"
    "  controller PID PATH\n"
    "  check CONFIG.yaml\n";

// Says what was wrong with the command line before the usage, so a typo is found at once.
int usage(const std::string& problem) {
    std::cerr << "osmira-tun: " << problem << "\n" << kUsage;
    return 2;
}

// The whole file, or why it cannot be read (a folder reads as empty, so it is refused here).
common::Result<std::string> read_file(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return common::fail("cannot read " + path + ": it is a folder");
    std::ifstream in(path, std::ios::binary);
    if (!in) return common::fail("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return common::fail("cannot read " + path + ": read error");
    return text.str();
}

// A positive number of seconds, at most a day; anything else is a usage error.
std::optional<std::chrono::milliseconds> parse_duration(const std::string& text) {
    std::size_t used = 0;
    double seconds = 0;
    try {
        seconds = std::stod(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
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
        std::cerr << text.error().message << "\n";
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
    if (args.empty()) return usage("start needs the configuration file");
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (option != "--tailscale-suffix" && option != "--tailscale-name" && option != "--duration") {
            return usage("unknown start option " + option);
        }
        if (i + 1 >= args.size()) return usage(option + " needs a value");
        const std::string& value = args[i + 1];
        if (option == "--duration") {
            options.duration = parse_duration(value);
            if (!options.duration) return usage("--duration needs a positive number of seconds, not " + value);
            continue;
        }
        if (!options.tailscale) options.tailscale.emplace();
        if (option == "--tailscale-suffix") {
            options.tailscale->suffix = value;
        } else {
            options.tailscale->names.push_back(value);
        }
    }
    auto text = read_file(args[0]);
    if (!text) {
        std::cerr << text.error().message << "\n";
        return 1;
    }
    options.config_text = std::move(*text);
    return tools::run_start(options);
}

std::optional<std::uint32_t> pid_argument(const std::string& text) {
    auto pid = parse_pid(text);
    if (!pid) usage("the proxy core pid must be a decimal number, not " + text);
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socket = tools::kControlSocketPath;
    if (!args.empty() && args[0] == "--socket" && args.size() < 2) return usage("--socket needs a path");
    if (args.size() >= 2 && args[0] == "--socket") {
        socket = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage("no command given");
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "status") return rest.empty() ? status(socket) : usage("status takes no arguments");
    if (command == "check") return rest.size() == 1 ? check(rest[0]) : usage("check needs exactly one configuration file");
    if (command == "start") return start(socket, rest);
    if (command == "verify") {
        if (rest.size() != 1) return usage("verify needs the proxy core pid");
        auto pid = pid_argument(rest[0]);
        if (!pid) return 2;
        auto reply = tools::request_once(socket, protocol::VerifyRequest{*pid}, 20s);
        if (reply && !reply->error) std::cout << "verified\n";
        return print_reply(reply);
    }
    if (command == "controller") {
        if (rest.size() != 2) return usage("controller needs the proxy core pid and a path such as /configs");
        auto pid = pid_argument(rest[0]);
        if (!pid) return 2;
        return print_reply(tools::request_once(socket, protocol::ControllerRequest{*pid, rest[1]}, 10s));
    }
    return usage("unknown command " + command);
}
