#include "tun_service/intake/parse_in_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "common/child_process.hpp"
#include "common/close_on_exec.hpp"
#include "common/deadline.hpp"
#include "common/exit_watch.hpp"
#include "common/no_sigpipe.hpp"
#include "common/os_error.hpp"
#include "common/strict_json_dom.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/intake/parse_child_protocol.hpp"
#include "tun_service/intake/parse_input.hpp"
#include "tun_service_shared/config/parsed_config.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service {
namespace {

using tun_service_shared::ConfigValue;

constexpr std::size_t kReadChunk = 256 * 1024;
// Room in the pipe for the child's answer, where the system lets it be set: every time the
// child fills the pipe it waits for this side to wake and read, which costs far more than
// the copy, so a roomy pipe keeps both sides running.
constexpr int kAnswerPipeRoom = 1024 * 1024;

common::ClientError invalid() { return common::ClientError{std::string(tun_service_shared::kInvalidYamlMessage)}; }

bool set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags != -1 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// The child's answer as the reader takes it, piece by piece as it arrives, so the answer is
// read while the child is still parsing: each call writes what it can of the text to the
// child and returns the next piece of output, until the output ends, the bound or the
// deadline is passed, or something fails. How it ended is kept for the caller.
class ChildAnswer : public common::TextPieces {
public:
    enum class End { reading, answered, too_large, failed };

    // `input` -1: the text is in the child's input already.
    ChildAnswer(int input, int output, std::string_view text, std::size_t limit, common::Instant deadline)
        : input_(input), output_(output), text_(text), limit_(limit), deadline_(deadline), writing_(input >= 0) {}

    std::string_view next() override {
        while (end_ == End::reading) {
            if (const std::string_view piece = step(); !piece.empty()) return piece;
        }
        return {};
    }

    End end() const { return end_; }

private:
    std::string_view step() {
        pollfd fds[2] = {{output_, POLLIN, 0}, {writing_ ? input_ : -1, POLLOUT, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline_)).count();
        if (left <= 0) return finish(End::failed);
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) return errno == EINTR ? std::string_view() : finish(End::failed);
        if (writing_ && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent = ::send(input_, text_.data(), text_.size(), common::no_sigpipe_send_flags());
            if (sent > 0) text_.remove_prefix(static_cast<std::size_t>(sent));
            // A child that stops reading has given its answer already, or will fail.
            if (text_.empty() || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                writing_ = false;
                ::shutdown(input_, SHUT_WR);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) return {};
        const ssize_t got = ::read(output_, chunk_.get(), kReadChunk);
        if (got == 0) return finish(End::answered);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
            return finish(End::failed);
        }
        received_ += static_cast<std::size_t>(got);
        if (received_ > limit_) return finish(End::too_large);
        return {chunk_.get(), static_cast<std::size_t>(got)};
    }

    std::string_view finish(End end) {
        end_ = end;
        return {};
    }

    int input_;
    int output_;
    std::string_view text_;  // what is still to be written
    std::size_t limit_;
    common::Instant deadline_;
    bool writing_;
    std::size_t received_ = 0;
    End end_ = End::reading;
    std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kReadChunk);
};

// The child's exit, waited for without blocking past the deadline: on its exit watch where
// the system gives one, else by looking every few milliseconds.
std::optional<common::ExitStatus> exit_status(common::ChildProcess& process, common::Instant deadline) {
    const std::optional<common::ExitWatch> watch = process.watch_exit();
    while (true) {
        auto status = process.try_wait();
        if (!status) return std::nullopt;
        if (*status) return **status;
        if (common::has_passed(deadline)) return std::nullopt;
        if (watch) {
            pollfd ended{watch->fd(), POLLIN, 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline)).count();
            (void)::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
        } else {
            common::sleep_until_sooner(std::chrono::milliseconds(2), deadline);
        }
    }
}

}  // namespace

common::Result<ConfigValue> parse_in_child(std::string_view text, const ParseChild& child) {
    const ParseSlots::Slot slot = child.slots->acquire(common::deadline_after(child.slot_wait));
    if (!slot) return common::fail(std::string(kParseBusyMessage));

    auto input = make_parse_input(text);
    if (!input) return common::fail(common::last_os_failure("start TUN config parser"));
    common::SpawnRequest request;
    request.program = child.program;
    request.arguments = {std::string(kParseChildArgument)};
    request.standard_input = common::StandardStream::descriptor(input->child_end.get());
    request.standard_output = common::StandardStream::pipe();
    auto spawned = common::spawn(request);
    if (!spawned) return common::fail(common::os_failure("start TUN config parser", spawned.error()));
    common::ChildProcess& process = *spawned;
    input->child_end.reset();
    const common::Instant deadline = common::deadline_after(child.time_limit);
#ifdef F_SETPIPE_SZ
    (void)::fcntl(process.stdout_pipe().get(), F_SETPIPE_SZ, kAnswerPipeRoom);
#endif
    if (!set_nonblocking(process.stdout_pipe().get())) {
        process.kill_and_reap();
        return common::fail(invalid());
    }

    const std::size_t limit = std::min(kMaxParsedSize, kMaxParsedGrowth * text.size() + kParsedGrowthAllowance);
    ChildAnswer answer(input->writer ? input->writer.get() : -1, process.stdout_pipe().get(), text, limit, deadline);
    auto value = tun_service_shared::read_parsed_config(answer);
    // The reader stops at the first fault, perhaps before the answer's end.
    const ChildAnswer::End end = answer.end();
    input->writer.reset();
    process.stdout_pipe().reset();
    const auto status = end == ChildAnswer::End::answered ? exit_status(process, deadline) : std::nullopt;
    process.kill_and_reap();
    if (end == ChildAnswer::End::too_large) {
        return common::fail(limit == kMaxParsedSize ? std::string(kReplyTooLargeMessage) : invalid().message);
    }
    if (!status || !status->success() || !value) return common::fail(invalid());
    return value;
}

}  // namespace tun_service
