// The replay driver: feeds each file named on the command line to the fuzz target it is linked
// with, the way libFuzzer would, so that a compiler without libFuzzer still runs every seed and
// every regression. A directory stands for the regular files in it, in name order, except
// hidden ones (a ".gitkeep" keeps an empty regressions folder in the tree).
//
// Exits non-zero when an argument cannot be read or nothing was replayed; a finding aborts the
// process inside the target, as it does under libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool read_whole(const std::filesystem::path& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& argument, bool& ok) {
    std::error_code error;
    if (!std::filesystem::is_directory(argument, error)) return {argument};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
        if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) {
            files.push_back(entry.path());
        }
    }
    if (error) ok = false;
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    bool ok = true;
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& path : inputs_of(argv[i], ok)) {
            std::string bytes;
            if (!read_whole(path, bytes)) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                ok = false;
                continue;
            }
            // A copy of exactly the input's size, so that ASan sees a read one byte past it.
            std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
            std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), input.size());
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++replayed;
        }
    }
    std::fprintf(stderr, "%zu inputs replayed\n", replayed);
    return ok && replayed > 0 ? 0 : 1;
}
