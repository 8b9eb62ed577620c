#include "tun_service/intake/parse_child.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
    std::string text;
    if (!read_input(text, tun_service_shared::kMaxConfigSize)) return kParseChildRefused;

    // The answer is written while the text is parsed, so the daemon reads it meanwhile.
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    const auto streamed = tun_service_shared::stream_config_json(text, write_all);
    return streamed ? 0 : kParseChildRefused;
}

}  // namespace tun_service
