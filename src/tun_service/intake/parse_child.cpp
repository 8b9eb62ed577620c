#include "tun_service/intake/parse_child.hpp"

#include <unistd.h>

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

// Everything on standard input, up to `limit` bytes; false on a read error or more.
bool read_input(std::string& text, std::size_t limit) {
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) return false;
        text.append(chunk, static_cast<std::size_t>(got));
    }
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
