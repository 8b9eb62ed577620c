// A private temporary folder (mkdtemp) holding small shell scripts that stand in for the
// check tools, removed with everything in it when the owner goes away.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tun_connectivity::testing {

class ScriptDir {
public:
    ScriptDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "osmira-check-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~ScriptDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScriptDir(const ScriptDir&) = delete;
    ScriptDir& operator=(const ScriptDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes an executable /bin/sh script and returns its absolute path.
    std::string script(const std::string& name, const std::string& body) const {
        const std::string script_path = file(name);
        {
            std::ofstream out(script_path, std::ios::trunc);
            out << "#!/bin/sh\n" << body << "\n";
        }
        ::chmod(script_path.c_str(), 0755);
        return script_path;
    }

    // The lines of a file the scripts wrote (empty when there is none).
    std::vector<std::string> lines(const std::string& name) const {
        std::vector<std::string> result;
        std::ifstream in(file(name));
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

private:
    std::string path_;
};

// True when no process with this pid exists any more (a zombie still counts as existing,
// so this also shows the child was reaped).
inline bool process_gone(const std::string& pid_text) {
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace tun_connectivity::testing
