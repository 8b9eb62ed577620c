#include "tun_service/intake/parse_in_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/child_process.hpp"
#include "common/close_on_exec.hpp"
#include "common/deadline.hpp"
#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/intake/parse_child_protocol.hpp"
#include "tun_service_shared/config/parsed_config.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service {
namespace {

using tun_service_shared::ConfigValue;

constexpr std::size_t kReadChunk = 64 * 1024;

common::ClientError invalid() { return common::ClientError{std::string(tun_service_shared::kInvalidYamlMessage)}; }

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// The input side is a socket rather than a pipe, so a child that dies before reading gives
// EPIPE here instead of a SIGPIPE in a caller that has not ignored it.
std::optional<std::pair<common::UniqueFd, common::UniqueFd>> input_channel() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return std::nullopt;
    common::UniqueFd ours(ends[0]);
    common::UniqueFd theirs(ends[1]);
    if (!common::set_close_on_exec(ours.get()) || !common::set_close_on_exec(theirs.get()) ||
        !common::suppress_sigpipe(ours.get()) || !set_nonblocking(ours.get()) ||
        ::shutdown(theirs.get(), SHUT_WR) != 0) {
        return std::nullopt;
    }
    return std::make_pair(std::move(ours), std::move(theirs));
}

enum class Exchange { answered, too_large, failed };

// Writes the text and reads the answer until the answer ends or the deadline passes.
Exchange exchange(int input, int output, std::string_view text, std::size_t limit, std::string& answer,
                  common::Instant deadline) {
    bool writing = true;
    char chunk[kReadChunk];
    while (true) {
        pollfd fds[2] = {{output, POLLIN, 0}, {writing ? input : -1, POLLOUT, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline)).count();
        if (left <= 0) return Exchange::failed;
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Exchange::failed;
        }
        if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent = ::send(input, text.data(), text.size(), common::no_sigpipe_send_flags());
            if (sent > 0) text.remove_prefix(static_cast<std::size_t>(sent));
            // A child that stops reading has given its answer already, or will fail.
            if (text.empty() || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                writing = false;
                ::shutdown(input, SHUT_WR);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            const ssize_t got = ::read(output, chunk, sizeof chunk);
            if (got == 0) return Exchange::answered;
            if (got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                return Exchange::failed;
            }
            if (answer.size() + static_cast<std::size_t>(got) > limit) return Exchange::too_large;
            answer.append(chunk, static_cast<std::size_t>(got));
        }
    }
}

// The child's exit, waited for without blocking past the deadline.
std::optional<common::ExitStatus> exit_status(common::ChildProcess& process, common::Instant deadline) {
    while (true) {
        auto status = process.try_wait();
        if (!status) return std::nullopt;
        if (*status) return **status;
        if (common::has_passed(deadline)) return std::nullopt;
        common::sleep_until_sooner(std::chrono::milliseconds(2), deadline);
    }
}

}  // namespace

common::Result<ConfigValue> parse_in_child(std::string_view text, const ParseChild& child) {
    const ParseSlots::Slot slot = child.slots->acquire(common::deadline_after(child.slot_wait));
    if (!slot) return common::fail(std::string(kParseBusyMessage));

    auto input = input_channel();
    if (!input) return common::fail(common::last_os_failure("start TUN config parser"));
    common::SpawnRequest request;
    request.program = child.program;
    request.arguments = {std::string(kParseChildArgument)};
    request.standard_input = common::StandardStream::descriptor(input->second.get());
    request.standard_output = common::StandardStream::pipe();
    auto spawned = common::spawn(request);
    if (!spawned) return common::fail(common::os_failure("start TUN config parser", spawned.error()));
    common::ChildProcess& process = *spawned;
    input->second.reset();
    const common::Instant deadline = common::deadline_after(child.time_limit);
    if (!set_nonblocking(process.stdout_pipe().get())) {
        process.kill_and_reap();
        return common::fail(invalid());
    }

    const std::size_t limit = std::min(kMaxParsedSize, kMaxParsedGrowth * text.size() + kParsedGrowthAllowance);
    std::string answer;
    const Exchange exchanged = exchange(input->first.get(), process.stdout_pipe().get(), text, limit, answer, deadline);
    input->first.reset();
    process.stdout_pipe().reset();
    const auto status = exchanged == Exchange::answered ? exit_status(process, deadline) : std::nullopt;
    process.kill_and_reap();
    if (exchanged == Exchange::too_large) {
        return common::fail(limit == kMaxParsedSize ? std::string(kReplyTooLargeMessage) : invalid().message);
    }
    if (!status || !status->success()) return common::fail(invalid());

    return tun_service_shared::read_parsed_config(answer);
}

}  // namespace tun_service
