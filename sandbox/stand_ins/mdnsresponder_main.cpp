// Stand-in for macOS mDNSResponder: a process of that name, so the real killall finds it, that
// counts the SIGHUPs it receives (each one a DNS cache flush) in kMdnsHupCountFile.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "sandbox_paths.hpp"

namespace {

volatile std::sig_atomic_t hangups = 0;

void on_hangup(int) { hangups = hangups + 1; }

void write_count(long count) {
    const std::string path(sandbox::kMdnsHupCountFile);
    const std::string temporary = path + ".new";
    if (FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(file, "%ld\n", count);
        std::fclose(file);
        std::rename(temporary.c_str(), path.c_str());
    }
}

}  // namespace

int main() {
    std::signal(SIGINT, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = on_hangup;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);

    sigset_t hup_only;
    sigemptyset(&hup_only);
    sigaddset(&hup_only, SIGHUP);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &hup_only, &previous);

    long written = 0;
    write_count(0);
    for (;;) {
        // Unblock and wait atomically, so a SIGHUP between the check and the wait is not lost.
        while (hangups == written) sigsuspend(&previous);
        written = hangups;
        write_count(written);
    }
}
