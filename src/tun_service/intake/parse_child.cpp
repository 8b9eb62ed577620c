#include "tun_service/intake/parse_child.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "common/fd_io.hpp"
#include "tun_service/intake/parse_child_confinement.hpp"
#include "tun_service/intake/parse_child_protocol.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service {
namespace {

// Everything on standard input, up to `limit` bytes; false on a read error or more. Read
// straight into the text, whose room doubles as it fills, rather than through a small buffer.
bool read_input(std::string& text, std::size_t limit) {
    std::size_t size = 0;
    text.resize(256 * 1024);
    for (;;) {
        if (size == text.size()) {
            if (size > limit) return false;
            text.resize(std::min(2 * size, limit + 1));
        }
        const ssize_t got = ::read(STDIN_FILENO, text.data() + size, text.size() - size);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size += static_cast<std::size_t>(got);
    }
    if (size > limit) return false;
    text.resize(size);
    return true;
}

// The text on standard input: mapped when it is a memory file sealed against shrinking (as
// the daemon hands it over where it can; a file that could shrink under the mapping would
// end the child with SIGBUS), read in otherwise.
class InputText {
public:
    InputText() = default;
    ~InputText() {
        if (mapped_ != nullptr) ::munmap(mapped_, size_);
    }
    InputText(const InputText&) = delete;
    InputText& operator=(const InputText&) = delete;

    bool take(std::size_t limit) {
#if defined(OSMIRA_HAVE_MEMFD_CREATE) && defined(F_GET_SEALS)
        struct stat status {};
        const int seals = ::fcntl(STDIN_FILENO, F_GET_SEALS);
        if (::fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode) && seals != -1 &&
            (seals & F_SEAL_SHRINK) != 0) {
            if (static_cast<std::uint64_t>(status.st_size) > limit) return false;
            size_ = static_cast<std::size_t>(status.st_size);
            if (size_ == 0) return true;
            int flags = MAP_PRIVATE;
#ifdef MAP_POPULATE
            flags |= MAP_POPULATE;
#endif
            void* mapped = ::mmap(nullptr, size_, PROT_READ, flags, STDIN_FILENO, 0);
            if (mapped != MAP_FAILED) {
                mapped_ = mapped;
                return true;
            }
            size_ = 0;
        }
#endif
        return read_input(read_, limit);
    }

    std::string_view text() const {
        return mapped_ != nullptr ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(read_);
    }

private:
    std::string read_;
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
};

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

}  // namespace

int run_parse_child() {
    if (!confine_parse_child()) return kParseChildUnconfined;
    InputText input;
    if (!input.take(tun_service_shared::kMaxConfigSize)) return kParseChildRefused;
    const std::string_view text = input.text();

    // The answer is written while the text is parsed, so the daemon reads it meanwhile.
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    const auto streamed = tun_service_shared::stream_config_json(text, write_all);
    return streamed ? 0 : kParseChildRefused;
}

}  // namespace tun_service
