#include "tun_service/intake/parse_child.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/fd_io.hpp"
#include "tun_service/intake/parse_child_confinement.hpp"
#include "tun_service/intake/parse_child_protocol.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service {
namespace {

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
        // One byte more than the limit tells a text that is too long.
        auto read = common::read_up_to(STDIN_FILENO, limit + 1);
        if (!read || read->size() > limit) return false;
        read_ = std::move(*read);
        return true;
    }

    std::string_view text() const {
        return mapped_ != nullptr ? std::string_view(static_cast<const char*>(mapped_), size_) : std::string_view(read_);
    }

private:
    std::string read_;
    void* mapped_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

void run_parse_child() {
    if (!confine_parse_child()) std::_Exit(kParseChildUnconfined);
    InputText input;
    if (!input.take(tun_service_shared::kMaxConfigSize)) std::_Exit(kParseChildRefused);
    const std::string_view text = input.text();

    // The answer is written while the text is parsed, so the daemon reads it meanwhile.
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    const auto streamed = tun_service_shared::stream_config_json(
        text, [](std::string_view piece) { return common::write_all(STDOUT_FILENO, piece).has_value(); });
    std::_Exit(streamed ? 0 : kParseChildRefused);
}

}  // namespace tun_service
