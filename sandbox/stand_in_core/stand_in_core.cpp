// The stand-in proxy core: launched in place of mihomo by tests and the sandbox.
//
// Command line: -d <run dir> -f <configuration file> [--scenario <file>]. It reads the JSON
// configuration, writes log lines in the forms the service looks for (TUN start, DNS
// listeners) to standard output and error, and serves "/configs" and "/connections" as
// HTTP/1.0 on the "external-controller-unix" socket. What it reports and when is steered by
// a scenario (scenario.hpp), looked up in this order: --scenario, "stand-in-scenario" in the
// run directory, then the sandbox's fixed path. It also logs its environment, working
// directory, open descriptors and signal state so tests can check how it was started.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller_reload.hpp"
#include "controller_stall.hpp"
#include "scenario.hpp"

extern char** environ;

namespace stand_in_core {

namespace {

using Clock = std::chrono::steady_clock;

void log_line(int fd, const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_info(const std::string& text) { log_line(STDOUT_FILENO, "level=info msg=\"" + text + "\""); }
void log_error(const std::string& text) { log_line(STDERR_FILENO, "level=error msg=\"" + text + "\""); }

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Options {
    std::string run_dir;
    std::string config_path;
    std::optional<std::string> scenario_path;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "-d") {
            options.run_dir = argv[i + 1];
        } else if (flag == "-f") {
            options.config_path = argv[i + 1];
        } else if (flag == "--scenario") {
            options.scenario_path = argv[i + 1];
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 != 1 || options.run_dir.empty() || options.config_path.empty()) return std::nullopt;
    return options;
}

std::optional<Scenario> load_scenario(const Options& options) {
    std::vector<std::string> candidates;
    if (options.scenario_path) {
        candidates.push_back(*options.scenario_path);
    } else {
        candidates.push_back(options.run_dir + "/" + kRunDirScenarioName);
        candidates.push_back(kSandboxScenarioPath);
    }
    for (const auto& path : candidates) {
        auto text = read_file(path);
        if (!text) continue;
        std::string error;
        auto scenario = parse_scenario(*text, error);
        if (!scenario) log_error("stand-in core: " + error);
        return scenario;
    }
    if (options.scenario_path) {
        log_error("stand-in core: cannot read scenario " + *options.scenario_path);
        return std::nullopt;
    }
    return Scenario{};
}

// Lines that let a test see exactly what the core was started with.
void log_start_state() {
    for (char** entry = environ; *entry != nullptr; ++entry) log_info(std::string("stand-in env ") + *entry);
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) log_info(std::string("stand-in cwd ") + cwd);

    std::string descriptors;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(directory);
        while (const dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            descriptors += (descriptors.empty() ? "" : ",") + std::string(entry->d_name);
        }
        ::closedir(directory);
    }
    log_info("stand-in fds " + descriptors);

    if (auto status = read_file("/proc/self/status")) {
        std::istringstream lines(*status);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) log_info("stand-in " + line);
        }
    }
    log_line(STDERR_FILENO, "stand-in stderr works");
}

struct CoreState {
    bool tun_enabled = false;
    bool auto_route = false;
    nlohmann::json config;
};

std::string configs_body(const CoreState& state) {
    nlohmann::json body = {
        {"port", 0},
        {"mode", state.config.value("mode", "rule")},
        {"log-level", state.config.value("log-level", "info")},
        {"tun", {{"enable", state.tun_enabled}, {"auto-route", state.auto_route}, {"device", "utun9"}}},
    };
    return body.dump();
}

std::string http_answer(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

void serve_one(int listener, CoreState& state) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    timeval timeout{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
    }
    std::string answer;
    if (request.starts_with("GET /configs HTTP/1.")) {
        answer = http_answer(200, "OK", configs_body(state));
    } else if (request.starts_with("GET /connections HTTP/1.")) {
        answer = http_answer(200, "OK", R"({"connections":[],"downloadTotal":0,"uploadTotal":0})");
    } else if (auto extension = answer_reload_or_query(request, connection, state.config)) {
        answer = std::move(*extension);
    } else {
        answer = http_answer(404, "Not Found", R"({"message":"Resource not found"})");
    }
    std::size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::send(connection, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(connection);
}

int open_controller(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

void write_dns_lines(const Scenario& scenario, const std::string& listen) {
    for (const std::string protocol : {"UDP", "TCP"}) {
        if (scenario.dns_error_protocol == protocol) {
            log_error("Start DNS server(" + protocol + ") error: listen " + listen +
                      ": bind: address already in use");
        } else {
            log_info("DNS server(" + protocol + ") listening at: " + listen);
        }
    }
}

int run(int argc, char** argv) {
    const auto started = Clock::now();
    const auto options = parse_options(argc, argv);
    if (!options) {
        log_error("stand-in core: usage: -d <dir> -f <config> [--scenario <file>]");
        return 2;
    }
    log_start_state();
    const auto scenario = load_scenario(*options);
    if (!scenario) return 2;
    if (scenario->ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
    if (scenario->child && !start_core_child(*scenario->child, options->run_dir)) {
        log_error("stand-in core: cannot start its child");
        return 1;
    }

    CoreState state;
    const auto text = read_file(options->config_path);
    if (text) state.config = nlohmann::json::parse(*text, nullptr, false);
    if (!text || state.config.is_discarded() || !state.config.is_object()) {
        log_error("stand-in core: cannot parse configuration " + options->config_path);
        return 1;
    }
    log_info("stand-in configuration " + options->config_path);

    const nlohmann::json tun = state.config.value("tun", nlohmann::json::object());
    if (tun.value("enable", false)) {
        if (scenario->tun_error) {
            log_error("Start TUN listening error: " + *scenario->tun_error);
        } else {
            state.tun_enabled = true;
            state.auto_route = tun.value("auto-route", false);
            log_info("[TUN] Tun adapter listening at: utun9");
        }
    }
    const nlohmann::json dns = state.config.value("dns", nlohmann::json::object());
    const std::string listen = dns.is_object() ? dns.value("listen", "") : "";
    bool dns_pending = dns.is_object() && dns.value("enable", false) && !listen.empty();

    const std::string socket_path =
        state.config.value("external-controller-unix", options->run_dir + "/controller.sock");
    int listener = -1;
    ControllerStall stall(scenario->controller_stall_after);

    for (;;) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        if (scenario->exit_after && elapsed >= *scenario->exit_after) {
            log_info("stand-in core exiting");
            ::_exit(scenario->exit_code);
        }
        if (dns_pending && elapsed >= scenario->dns_delay) {
            write_dns_lines(*scenario, listen);
            dns_pending = false;
        }
        if (listener < 0 && elapsed >= scenario->controller_delay) {
            listener = open_controller(socket_path);
            if (listener < 0) {
                log_error("stand-in core: cannot serve controller at " + socket_path);
                return 1;
            }
            log_info("RESTful API unix listening at: " + socket_path);
        }

        const bool serving = listener >= 0 && stall.accepting();
        pollfd waiting{listener, POLLIN, 0};
        const int ready = ::poll(&waiting, serving ? 1 : 0, 10);
        if (ready > 0 && (waiting.revents & POLLIN) != 0) {
            serve_one(listener, state);
            stall.answered();
            if (!stall.accepting()) log_info("stand-in controller stops accepting");
        }
    }
}

}  // namespace

}  // namespace stand_in_core

int main(int argc, char** argv) { return stand_in_core::run(argc, argv); }
