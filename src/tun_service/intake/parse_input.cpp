#include "tun_service/intake/parse_input.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "common/close_on_exec.hpp"
#include "common/no_sigpipe.hpp"
#include "tun_service/intake/parse_in_child.hpp"

namespace tun_service {
namespace {

#ifdef OSMIRA_HAVE_MEMFD_CREATE
// The text in a memory file sealed against writing, growing and shrinking, read from its
// start; nothing when the system refuses any of it.
std::optional<ParseInput> sealed_copy(std::string_view text) {
    common::UniqueFd file(::memfd_create("osmira-parse-input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return std::nullopt;
    for (std::string_view rest = text; !rest.empty();) {
        const ssize_t put = ::write(file.get(), rest.data(), rest.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return std::nullopt;
        rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    return ParseInput{std::move(file), common::UniqueFd()};
}
#endif

std::optional<ParseInput> socket_input(std::size_t text_size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return std::nullopt;
    common::UniqueFd ours(ends[0]);
    common::UniqueFd theirs(ends[1]);
    const int flags = ::fcntl(ours.get(), F_GETFL);
    if (!common::set_close_on_exec(ours.get()) || !common::set_close_on_exec(theirs.get()) ||
        !common::suppress_sigpipe(ours.get()) || flags == -1 || ::fcntl(ours.get(), F_SETFL, flags | O_NONBLOCK) == -1 ||
        ::shutdown(theirs.get(), SHUT_WR) != 0) {
        return std::nullopt;
    }
    const int room = static_cast<int>(std::min<std::size_t>(text_size + 64 * 1024, kMaxParsedSize));
    (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    return ParseInput{std::move(theirs), std::move(ours)};
}

}  // namespace

std::optional<ParseInput> make_parse_input(std::string_view text) {
#ifdef OSMIRA_HAVE_MEMFD_CREATE
    if (auto sealed = sealed_copy(text)) return sealed;
#endif
    return socket_input(text.size());
}

}  // namespace tun_service
