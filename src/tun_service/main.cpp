// The process entry of osmira-tun-service. It makes the process safe to run (SIGPIPE ignored
// so a vanished client is an error, not death; descriptors 0 to 2 always open so no socket
// or file can land on them; large buffers given back to the system when freed), runs the
// service, and when the service cannot run writes its one line to standard error and exits
// with status 1. A service asked to end (SIGTERM) that has ended exits with status 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tun_service/connection/free_memory.hpp"
#include "tun_service/intake/parse_child.hpp"
#include "tun_service/intake/parse_child_protocol.hpp"
#include "tun_service/startup/run_service.hpp"

namespace {

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() returns the lowest free descriptor, which is this one.
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened != fd && opened >= 0) ::close(opened);
        }
    }
}

// Connection threads the service did not wait for (an idle client, a stop that the end's
// bound cut short) may still be running; ending without static destructors keeps them from
// meeting torn-down state. Nothing is buffered: every line is written with write().
[[noreturn]] void end_process(int status) { std::_Exit(status); }

}  // namespace

int main(int argc, char** argv) {
    // The confined YAML parse child is this binary too; it must run nothing of the service.
    if (argc == 2 && argv[1] == tun_service::kParseChildArgument) tun_service::run_parse_child();
    ::signal(SIGPIPE, SIG_IGN);
    tun_service::configure_allocator();
    open_missing_standard_descriptors();

    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

    const auto ended = tun_service::run_service(arguments);
    if (!ended) {
        std::string line = ended.error().message + "\n";
        (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    end_process(ended ? 0 : 1);
}
