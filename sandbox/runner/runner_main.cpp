// osmira-sandbox: runs a command inside the Linux sandbox of the TUN service.
//
//   osmira-sandbox [--service PATH] [--core PATH] [--bind DIR]... -- COMMAND [ARG]...
//
// Makes private mount, network and PID namespaces, builds the sandbox's root (sandbox_root.hpp),
// brings up loopback (the only interface: nothing can leave the machine), starts the helpers
// (sandbox_helpers.hpp) and runs COMMAND as root inside, with the caller's environment. The
// exit status is the command's (128 + N when a signal N ended it). When the command ends, the
// namespace ends and takes every process and mount in it along; the only trace on the host is
// an empty temporary folder, removed before the runner exits.
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/sandbox_helpers.hpp"
#include "runner/sandbox_options.hpp"
#include "runner/sandbox_root.hpp"
#include "tun_connectivity/endpoints.hpp"

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "osmira-sandbox: %s\n", message.c_str());
    std::fflush(stderr);
    _exit(125);
}

sandbox::HelperPrograms built_helpers() {
    return {OSMIRA_SANDBOX_CONFIGD, OSMIRA_SANDBOX_CONFIGCTL, OSMIRA_SANDBOX_HTTPS, OSMIRA_SANDBOX_SYSLOG,
            OSMIRA_SANDBOX_MDNSRESPONDER, OSMIRA_SANDBOX_ROUTE, OSMIRA_SANDBOX_SCUTIL, OSMIRA_SANDBOX_DSCACHEUTIL};
}

volatile std::sig_atomic_t namespace_init_pid = 0;

void end_namespace(int) {
    if (namespace_init_pid > 0) ::kill(namespace_init_pid, SIGKILL);
}

// PID 1 of the namespace: builds it, runs the command, reaps every orphan meanwhile.
[[noreturn]] void namespace_init(const std::string& root, const sandbox::SandboxOptions& options,
                                 const std::string& working_directory) {
    std::signal(SIGINT, SIG_IGN);
    if (::unshare(CLONE_NEWNS) != 0) die("unshare mount namespace: " + std::string(std::strerror(errno)));
    auto tls = sandbox::make_tls_material({std::string(tun_connectivity::kPreferredEndpointHost),
                                           std::string(tun_connectivity::kFallbackEndpointHost)});
    if (!tls) die(tls.error().message);
    if (auto entered = sandbox::enter_sandbox_root(root, options, *tls); !entered) die(entered.error().message);
    if (auto up = sandbox::bring_loopback_up(); !up) die(up.error().message);
    if (auto started = sandbox::start_helpers(sandbox::installed_helpers(options.helpers)); !started) die(started.error().message);

    const pid_t command = ::fork();
    if (command < 0) die("fork: " + std::string(std::strerror(errno)));
    if (command == 0) {
        ::setenv("OSMIRA_SANDBOX", "1", 1);
        ::setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
        ::setenv("HOME", "/root", 1);
        if (::chdir(working_directory.c_str()) != 0 && ::chdir("/") != 0) _exit(125);
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        std::vector<char*> argv;
        for (const auto& arg : options.command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "osmira-sandbox: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) _exit(125);
        if (ended != command) continue;
        std::fflush(nullptr);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto options = sandbox::parse_sandbox_options(args, built_helpers());
    if (!options) {
        std::fprintf(stderr, "osmira-sandbox: %s\nusage: osmira-sandbox [--service PATH] [--core PATH] "
                             "[--bind DIR]... -- COMMAND [ARG]...\n", options.error().message.c_str());
        return 2;
    }
    if (::geteuid() != 0) die("must run as root: it makes namespaces and mounts");

    char root_template[] = "/tmp/osmira-sandbox-XXXXXX";
    if (::mkdtemp(root_template) == nullptr) die("mkdtemp: " + std::string(std::strerror(errno)));
    const std::string root = root_template;
    char cwd[4096];
    const std::string working_directory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";

    if (::unshare(CLONE_NEWPID | CLONE_NEWNET) != 0) {
        ::rmdir(root.c_str());
        die("unshare PID and network namespaces: " + std::string(std::strerror(errno)));
    }
    const pid_t init = ::fork();
    if (init < 0) die("fork: " + std::string(std::strerror(errno)));
    if (init == 0) {
        // If the runner is killed (a test time-out), the whole namespace goes with it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        namespace_init(root, *options, working_directory);
    }
    // Ctrl-C is for the command inside (the client stops its session cleanly); the runner
    // stays to report the command's status and to tidy up. Asked to end (a time-out's SIGTERM,
    // a closed terminal), it ends the namespace at once and still removes its folder.
    std::signal(SIGINT, SIG_IGN);
    namespace_init_pid = init;
    struct sigaction ending {};
    ending.sa_handler = end_namespace;
    sigemptyset(&ending.sa_mask);
    for (int signal : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &ending, nullptr);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(root.c_str());
    // _exit: a leak checker run at exit cannot stop the threads of a process that made a PID
    // namespace, and the runner has nothing left to release.
    std::fflush(nullptr);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
