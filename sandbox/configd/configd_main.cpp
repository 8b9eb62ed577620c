// osmira-configd: the sandbox's simulated configuration daemon.
//   osmira-configd [SOCKET]   (default: the constant path the service connects to)
// Runs until killed; all state is in memory and goes with the process.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "configd/configd_server.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // The sandbox's Ctrl-C is for the client in the foreground; the daemon must outlive it so
    // that the client's clean stop can still restore DNS through it.
    std::signal(SIGINT, SIG_IGN);
    const std::string path = argc > 1 ? argv[1] : std::string(tun_dns::kConfigdSocketPath);
    auto result = sandbox::serve_configd(path, std::make_shared<tun_dns::InMemoryConfigState>());
    std::fprintf(stderr, "osmira-configd: %s\n", result ? "stopped" : result.error().message.c_str());
    return 1;
}
