#include "core_child.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace stand_in_core {

std::optional<CoreChild> parse_core_child(const std::string& text) {
    if (text == "plain") return CoreChild::Plain;
    if (text == "ignore-sigterm") return CoreChild::IgnoreSigterm;
    return std::nullopt;
}

bool start_core_child(CoreChild kind, const std::string& run_dir) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Its own choice, whatever the core chose for itself.
        ::signal(SIGTERM, kind == CoreChild::IgnoreSigterm ? SIG_IGN : SIG_DFL);
        for (;;) ::pause();
    }
    const std::string path = run_dir + "/" + kCoreChildPidName;
    const std::string partial = path + ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        file << pid << "\n";
        if (!file.flush()) return false;
    }
    return std::rename(partial.c_str(), path.c_str()) == 0;
}

}  // namespace stand_in_core
