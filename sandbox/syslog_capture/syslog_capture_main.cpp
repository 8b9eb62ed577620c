// The namespace's /dev/log: receives syslog datagrams and appends each message, exactly as
// sent (priority prefix included, trailing newline dropped), as one line of kSyslogFile.
//   osmira-syslog-capture [SOCKET]   (default /dev/log)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox_paths.hpp"

int main(int argc, char** argv) {
    std::signal(SIGINT, SIG_IGN);
    const std::string path = argc > 1 ? argv[1] : "/dev/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 1;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("osmira-syslog-capture: bind");
        return 1;
    }
    ::chmod(path.c_str(), 0666);
    FILE* log = std::fopen(std::string(sandbox::kSyslogFile).c_str(), "a");
    if (log == nullptr) {
        std::perror("osmira-syslog-capture: open log");
        return 1;
    }
    static char buffer[65536];
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
        if (received < 0) continue;
        std::size_t length = static_cast<std::size_t>(received);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) --length;
        std::fwrite(buffer, 1, length, log);
        std::fputc('\n', log);
        std::fflush(log);
    }
}
