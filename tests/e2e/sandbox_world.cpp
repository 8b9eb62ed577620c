#include "sandbox_world.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/fd_io.hpp"
#include "configd/plist_json.hpp"
#include "sandbox_paths.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void exec_or_die(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
}

void become(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(126);
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

Finished run_program(const std::vector<std::string>& argv, std::optional<uid_t> uid) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (uid) become(*uid);
        exec_or_die(argv);
    }
    ::close(out[1]);
    ::close(err[1]);
    Finished finished;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&finished.out, &finished.err};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int open_count = 2;
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& entry : fds) {
        if (entry.fd >= 0) ::close(entry.fd);
    }
    if (open_count > 0) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    finished.exit_code = exit_code_of(status);
    return finished;
}

pid_t spawn_as(const std::vector<std::string>& argv, uid_t uid, const std::string& output_path) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int output = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (output < 0 || null < 0) _exit(126);
        ::dup2(null, 0);
        ::dup2(output, 1);
        ::dup2(output, 2);
        become(uid);
        exec_or_die(argv);
    }
    return child;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (ended) return exit_code_of(status);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
}

Daemon::Daemon(Daemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Daemon& Daemon::operator=(Daemon&& other) noexcept {
    if (this != &other) {
        kill();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Daemon::~Daemon() { kill(); }

void Daemon::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::optional<int> Daemon::terminate(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    const auto code = wait_for_exit(pid_, limit);
    pid_ = -1;
    return code;
}

common::Result<Daemon> Daemon::start(uid_t owner) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Its own session: a terminal's Ctrl-C must not reach it.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        exec_or_die({kServiceBinary, "--owner-uid", std::to_string(owner)});
    }
    Daemon daemon;
    daemon.pid_ = child;
    const bool up = eventually(
        [&] {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                daemon.pid_ = -1;
                return true;
            }
            return connect_as(owner, 1s).has_value();
        },
        10s);
    if (daemon.pid_ < 0) return common::fail("the daemon exited during start-up");
    if (!up) return common::fail("the daemon did not open its control socket");
    return daemon;
}

std::expected<common::UniqueFd, int> connect_as(uid_t uid, std::chrono::milliseconds timeout) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        become(uid);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, kControlSocket.c_str());
        int error = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) error = errno;
        iovec payload{&error, sizeof error};
        msghdr message{};
        message.msg_iov = &payload;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        if (error == 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        }
        _exit(::sendmsg(pair[1], &message, 0) < 0 ? 1 : 0);
    }
    ::close(pair[1]);
    int error = EIO;
    iovec payload{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
    ::close(pair[0]);
    ::waitpid(child, nullptr, 0);
    if (got != sizeof error) return std::unexpected(EIO);
    if (error != 0) return std::unexpected(error);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return std::unexpected(EIO);
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    common::UniqueFd socket(fd);
    (void)common::set_receive_timeout(socket.get(), timeout);
    (void)common::set_send_timeout(socket.get(), timeout);
    return socket;
}

common::Result<tun_service_shared::Reply> request(const tun_service_shared::Request& request) {
    auto fd = connect_as(kOwnerUid);
    if (!fd) return common::fail("connect: " + std::string(std::strerror(fd.error())));
    if (auto written = tun_service_shared::write_request(fd->get(), request); !written) return common::fail(written.error());
    return tun_service_shared::read_reply(fd->get());
}

void configd_command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/osmira-configctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto finished = run_program(argv);
    if (finished.exit_code != 0) throw std::runtime_error("osmira-configctl failed: " + finished.err);
}

namespace {

nlohmann::json configctl_json(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/osmira-configctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto finished = run_program(argv);
    if (finished.exit_code != 0) throw std::runtime_error("osmira-configctl failed: " + finished.err);
    return nlohmann::json::parse(finished.out);
}

}  // namespace

nlohmann::json configd_get(const std::string& key) { return configctl_json({"get", key}); }
void configd_set(const std::string& key, const nlohmann::json& value) { configd_command({"set", key, value.dump()}); }
nlohmann::json configd_prefs_get(const std::string& path) { return configctl_json({"prefs-get", path}); }
void configd_prefs_set(const std::string& path, const nlohmann::json& value) {
    configd_command({"prefs-set", path, value.dump()});
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool file_exists(const std::string& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool process_alive(pid_t pid) {
    // A zombie still answers kill(0); its state in /proc tells the truth.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

void stop_helper(const std::string& name) {
    const std::string pid_file = std::string(sandbox::kPidDir) + "/" + name + ".pid";
    const std::string text = read_text(pid_file);
    if (text.empty()) return;
    const pid_t pid = static_cast<pid_t>(std::stol(text));
    ::kill(pid, SIGKILL);
    eventually([&] { return !process_alive(pid); }, 5s);
    fs::remove(pid_file);
}

namespace {

void start_helper(const std::string& name, const std::vector<std::string>& argv, const std::function<bool()>& ready) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        exec_or_die(argv);
    }
    write_text(std::string(sandbox::kPidDir) + "/" + name + ".pid", std::to_string(child) + "\n");
    if (!eventually(ready, 10s)) throw std::runtime_error(name + " did not start");
}

bool helper_running(const std::string& name) {
    const std::string text = read_text(std::string(sandbox::kPidDir) + "/" + name + ".pid");
    return !text.empty() && process_alive(static_cast<pid_t>(std::stol(text)));
}

}  // namespace

void start_https_server() {
    start_helper("https", {OSMIRA_E2E_HTTPS_SERVER, std::string(sandbox::kServerCertificate), std::string(sandbox::kServerKey), "443"},
                 [] { return run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "https://www.gstatic.com/generate_204"}).exit_code == 0; });
}

void start_configd() {
    start_helper("configd", {OSMIRA_E2E_CONFIGD}, [] { return run_program({"/usr/bin/osmira-configctl", "status"}).exit_code == 0; });
}

void reset_sandbox() {
    if (!helper_running("configd")) start_configd();
    if (!helper_running("https")) start_https_server();
    std::error_code error;
    fs::remove_all(kRunDir, error);
    fs::remove(kScenarioFile, error);
    fs::remove(std::string(sandbox::kDscacheutilExitFile), error);
    write_text(std::string(sandbox::kRoutesFile), "# DESTINATION[/BITS] INTERFACE\n");
    configd_command({"unlock"});
    const auto keys = run_program({"/usr/bin/osmira-configctl", "list"});
    std::istringstream lines(keys.out);
    for (std::string line; std::getline(lines, line);) {
        const std::string key = line.substr(0, line.find(' '));
        if (!key.empty()) run_program({"/usr/bin/osmira-configctl", "remove", key});
    }
    const auto paths = run_program({"/usr/bin/osmira-configctl", "prefs-list"});
    std::istringstream path_lines(paths.out);
    for (std::string path; std::getline(path_lines, path);) {
        if (!path.empty()) configd_command({"prefs-set", path, "null"});
    }
}

void seed_sample_network() {
    using nlohmann::json;
    configd_set("State:/Network/Service/LAN/DNS", json{{"ServerAddresses", {"192.168.1.1"}}, {"SearchDomains", {"home.arpa"}}});
    configd_set("State:/Network/Service/LAN/IPv4", json{{"InterfaceName", "en0"}, {"Addresses", {"192.168.1.20"}}});
    configd_set("State:/Network/Service/VPN/DNS",
                json{{"ServerAddresses", {"10.8.0.53"}}, {"SupplementalMatchDomains", {"corp.example"}}});
    configd_set("State:/Network/Service/Tailscale/DNS",
                json{{"ServerAddresses", {"100.100.100.100"}}, {"SearchDomains", {"tail1234.ts.net"}}});
    write_text(std::string(sandbox::kRoutesFile),
               "10.8.0.0/16 utun3\n100.100.100.100/32 utun4\n0.0.0.0/0 en0\n");
}

nlohmann::json plist_byte_array(const nlohmann::json& value) {
    auto plist = sandbox::plist_from_json(value);
    if (!plist) throw std::runtime_error(plist.error().message);
    auto bytes = tun_dns::plist_encode_binary(plist->get());
    if (!bytes) throw std::runtime_error("cannot encode plist");
    nlohmann::json array = nlohmann::json::array();
    for (unsigned char byte : *bytes) array.push_back(byte);
    return array;
}

std::string sample_config() { return read_text(OSMIRA_E2E_SAMPLE_CONFIG); }

}  // namespace e2e
