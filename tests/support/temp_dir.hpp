// Test helpers: a private temporary directory removed with its contents, and small
// executable scripts written into it.
#pragma once

#include <string>

namespace test_support {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes `/bin/sh` script text to `name`, mode 0755, and returns its path.
    std::string script(const std::string& name, const std::string& body) const;
    // Writes a plain file and returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

}  // namespace test_support
