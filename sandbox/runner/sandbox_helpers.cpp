#include "runner/sandbox_helpers.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "common/child_process.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "sandbox_paths.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace sandbox {

namespace {

using common::Result;

const std::vector<std::pair<std::string, std::string>> kHelperEnvironment = {
    {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

bool wait_until(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool exists(std::string_view path) {
    struct stat status {};
    return ::stat(std::string(path).c_str(), &status) == 0;
}

bool https_listening() {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(443);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool configd_answers() {
    auto fd = tun_dns::connect_configd();
    if (!fd) return false;
    common::UniqueFd socket(*fd);
    return tun_dns::configd_call(socket.get(), {{"op", "hello"}}).has_value();
}

Result<void> start(const std::string& name, const std::string& program, std::vector<std::string> arguments,
                   const std::function<bool()>& ready) {
    common::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.environment = kHelperEnvironment;
    // Their complaints, if any, belong on the sandbox's own standard error.
    request.standard_error = common::StandardStream::descriptor(STDERR_FILENO);
    auto child = common::spawn(request);
    if (!child) return common::fail(common::os_failure("start " + name, child.error()));
    const pid_t pid = child->pid();
    std::ofstream(std::string(kPidDir) + "/" + name + ".pid") << pid << "\n";
    if (!wait_until(ready)) return common::fail(name + " did not become ready");
    // The handle would kill the helper when dropped; it lives as long as PID 1, which ends with
    // _exit and so never runs its destructor: the namespace's end takes the helpers with it.
    static std::vector<common::ChildProcess> running;
    running.push_back(std::move(*child));
    return {};
}

}  // namespace

Result<void> bring_loopback_up() {
    common::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return common::fail(common::last_os_failure("loopback socket"));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return common::fail(common::last_os_failure("read lo flags"));
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) return common::fail(common::last_os_failure("bring lo up"));
    return {};
}

Result<void> start_helpers(const HelperPrograms& helpers) {
    if (auto done = start("syslog", helpers.syslog_capture, {"/dev/log"}, [] { return exists("/dev/log"); }); !done) return done;
    if (auto done = start("mDNSResponder", helpers.mdnsresponder, {}, [] { return exists(kMdnsHupCountFile); }); !done) return done;
    if (auto done = start("configd", helpers.configd, {}, configd_answers); !done) return done;
    return start("https", helpers.https_server,
                 {std::string(kServerCertificate), std::string(kServerKey), "443"}, https_listening);
}

}  // namespace sandbox
