// osmira-configctl: seeds and reads the simulated configuration daemon, as an administrator
// would edit configd directly. Values are property lists written as JSON (see plist_json.hpp).
//
//   osmira-configctl set KEY JSON          store a persistent dynamic-store value
//   osmira-configctl get KEY               print a value as JSON ("null" when absent)
//   osmira-configctl remove KEY
//   osmira-configctl list [REGEX]          keys (whole-key POSIX regex), temporary ones marked
//   osmira-configctl prefs-set PATH JSON   set a committed preference path ("null" removes it)
//   osmira-configctl prefs-get PATH        print the committed value
//   osmira-configctl prefs-list            committed preference paths
//   osmira-configctl lock | unlock         hold / release the preferences lock
//   osmira-configctl status                connections, lock holder, commits and applies
//   osmira-configctl wait [SECONDS]        wait until the daemon answers (default 5)
//   osmira-configctl watch [--count N] [--seconds S] REGEX...
//                                          print each changed key matching a pattern, one per
//                                          line, as the daemon reports it; "watching" goes to
//                                          standard error once the watch is set. Ends after N
//                                          notices or S seconds (status 0), or when killed
// Exit status 0 on success, 1 when the daemon refuses or cannot be reached, 2 on bad usage.
#include <poll.h>
#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "configd/plist_json.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace {

using nlohmann::json;

int usage() {
    std::cerr << "usage: osmira-configctl set KEY JSON | get KEY | remove KEY | list [REGEX] |\n"
                 "       prefs-set PATH JSON | prefs-get PATH | prefs-list | lock | unlock |\n"
                 "       status | wait [SECONDS] | watch [--count N] [--seconds S] REGEX...\n";
    return 2;
}

int failure(const std::string& message) {
    std::cerr << "osmira-configctl: " << message << "\n";
    return 1;
}

std::optional<json> call(const json& request, std::string& error) {
    auto fd = tun_dns::connect_configd();
    if (!fd) {
        error = fd.error().message;
        return std::nullopt;
    }
    common::UniqueFd socket(*fd);
    auto response = tun_dns::configd_call(socket.get(), request);
    if (!response) {
        error = response.error().message;
        return std::nullopt;
    }
    if (!response->value("ok", false)) {
        error = response->value("error", std::string("refused"));
        return std::nullopt;
    }
    return std::move(*response);
}

int run(const json& request) {
    std::string error;
    return call(request, error) ? 0 : failure(error);
}

std::optional<std::string> wire_from_json_text(const std::string& text, std::string& error) {
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        error = "not JSON: " + text;
        return std::nullopt;
    }
    auto value = sandbox::plist_from_json(parsed);
    if (!value) {
        error = value.error().message;
        return std::nullopt;
    }
    auto wire = tun_dns::plist_to_wire(value->get());
    if (!wire) error = "value cannot be encoded";
    return wire;
}

int print_value(const json& response) {
    tun_dns::Owned value = tun_dns::wire_value_of(response);
    std::cout << sandbox::json_from_plist(value.get()).dump() << "\n";
    return 0;
}

int list(const std::vector<std::string>& args) {
    regex_t pattern{};
    const bool filtered = args.size() > 2;
    if (filtered && ::regcomp(&pattern, ("^(" + args[2] + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return failure("invalid regular expression");
    }
    std::string error;
    auto response = call({{"op", "admin.keys"}}, error);
    if (!response) {
        if (filtered) ::regfree(&pattern);
        return failure(error);
    }
    for (const auto& entry : (*response)["keys"]) {
        const std::string key = entry["key"].get<std::string>();
        if (filtered && ::regexec(&pattern, key.c_str(), 0, nullptr, 0) != 0) continue;
        std::cout << key << (entry.contains("temporary_owner") ? "  (temporary)" : "") << "\n";
    }
    if (filtered) ::regfree(&pattern);
    return 0;
}

int wait_ready(const std::vector<std::string>& args) {
    const int seconds = args.size() > 2 ? std::stoi(args[2]) : 5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string error;
    while (!call({{"op", "hello"}}, error)) {
        if (std::chrono::steady_clock::now() >= deadline) return failure(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

int watch(const std::vector<std::string>& args) {
    std::optional<long> count;
    std::optional<long> seconds;
    std::vector<std::string> patterns;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if ((args[i] == "--count" || args[i] == "--seconds") && i + 1 < args.size()) {
            (args[i] == "--count" ? count : seconds) = std::stol(args[i + 1]);
            ++i;
        } else {
            patterns.push_back(args[i]);
        }
    }
    if (patterns.empty()) return usage();
    auto fd = tun_dns::connect_configd();
    if (!fd) return failure(fd.error().message);
    common::UniqueFd socket(*fd);
    auto response = tun_dns::configd_call(socket.get(), {{"op", "store.watch"}, {"patterns", patterns}});
    if (!response) return failure(response.error().message);
    if (!response->value("ok", false)) return failure(response->value("error", std::string("refused")));
    response = tun_dns::configd_call(socket.get(), {{"op", "store.watch_start"}});
    if (!response) return failure(response.error().message);
    if (!response->value("ok", false)) return failure(response->value("error", std::string("refused")));
    std::cerr << "watching" << std::endl;

    const auto deadline = seconds ? std::chrono::steady_clock::now() + std::chrono::seconds(*seconds)
                                  : std::chrono::steady_clock::time_point::max();
    long notices = 0;
    while (!count || notices < *count) {
        int wait_ms = -1;
        if (seconds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait_ms = static_cast<int>(left.count());
        }
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failure("poll failed");
        if (ready == 0) break;
        auto frame = tun_dns::read_configd_frame(socket.get());
        if (!frame) return failure(frame.error().message);
        auto keys = tun_dns::configd_notice_keys(*frame);
        if (!keys) continue;
        for (const auto& key : *keys) std::cout << key << "\n";
        std::cout.flush();
        ++notices;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() < 2) return usage();
    const std::string& command = args[1];
    std::string error;
    try {
        if (command == "set" && args.size() == 4) {
            auto wire = wire_from_json_text(args[3], error);
            if (!wire) return failure(error);
            return run({{"op", "admin.set"}, {"key", args[2]}, {"value", *wire}});
        }
        if (command == "get" && args.size() == 3) {
            auto response = call({{"op", "admin.get"}, {"key", args[2]}}, error);
            return response ? print_value(*response) : failure(error);
        }
        if (command == "remove" && args.size() == 3) return run({{"op", "admin.remove"}, {"key", args[2]}});
        if (command == "list" && args.size() <= 3) return list(args);
        if (command == "prefs-set" && args.size() == 4) {
            if (args[3] == "null") return run({{"op", "admin.prefs_set"}, {"path", args[2]}, {"value", nullptr}});
            auto wire = wire_from_json_text(args[3], error);
            if (!wire) return failure(error);
            return run({{"op", "admin.prefs_set"}, {"path", args[2]}, {"value", *wire}});
        }
        if (command == "prefs-get" && args.size() == 3) {
            auto response = call({{"op", "admin.prefs_get"}, {"path", args[2]}}, error);
            return response ? print_value(*response) : failure(error);
        }
        if (command == "prefs-list" && args.size() == 2) {
            auto response = call({{"op", "admin.prefs_paths"}}, error);
            if (!response) return failure(error);
            for (const auto& path : (*response)["paths"]) std::cout << path.get<std::string>() << "\n";
            return 0;
        }
        if (command == "lock" && args.size() == 2) return run({{"op", "admin.hold_lock"}});
        if (command == "unlock" && args.size() == 2) return run({{"op", "admin.release_lock"}});
        if (command == "status" && args.size() == 2) {
            auto response = call({{"op", "admin.status"}}, error);
            if (!response) return failure(error);
            response->erase("ok");
            std::cout << response->dump() << "\n";
            return 0;
        }
        if (command == "wait" && args.size() <= 3) return wait_ready(args);
        if (command == "watch") return watch(args);
    } catch (const std::exception& exception) {
        return failure(exception.what());
    }
    return usage();
}
