// A private temporary folder (mkdtemp) holding small shell scripts that stand in for the
// check tools, removed with everything in it when the owner goes away.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tun_connectivity::testing {

// The shared temporary folder, plus reading back what the scripts wrote.
class ScriptDir : public test_support::TempDir {
public:
    // The lines of a file the scripts wrote (empty when there is none).
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> result;
        std::ifstream in(file(name));
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
};

// True when no process with this pid exists any more (a zombie still counts as existing,
// so this also shows the child was reaped).
inline bool process_gone(const std::string& pid_text) {
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tun_connectivity::testing
