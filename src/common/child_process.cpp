#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/close_on_exec.hpp"
#include "common/start_child.hpp"

namespace common {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signalled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

ChildProcess::ChildProcess(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe,
                           UniqueFd stderr_pipe, bool leads_group)
    : pid_(pid),
      leads_group_(leads_group),
      stdin_pipe_(std::move(stdin_pipe)),
      stdout_pipe_(std::move(stdout_pipe)),
      stderr_pipe_(std::move(stderr_pipe)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)),
      leads_group_(std::exchange(other.leads_group_, false)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        lost_ = std::exchange(other.lost_, false);
        leads_group_ = std::exchange(other.leads_group_, false);
        stdin_pipe_ = std::move(other.stdin_pipe_);
        stdout_pipe_ = std::move(other.stdout_pipe_);
        stderr_pipe_ = std::move(other.stderr_pipe_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::unexpected(ECHILD);
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return lost_on(errno);
    if (result == 0) return std::optional<ExitStatus>{};
    status_ = ExitStatus{raw};
    return status_;
}

std::expected<ExitStatus, int> ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return std::unexpected(ECHILD);
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &raw, 0);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return lost_on(errno);
    status_ = ExitStatus{raw};
    return *status_;
}

std::optional<ExitWatch> ChildProcess::watch_exit() const {
    if (pid_ <= 0 || status_ || lost_) return std::nullopt;
    return ExitWatch::open(pid_);
}

std::unexpected<int> ChildProcess::lost_on(int error_number) {
    // ECHILD: the pid is no longer our child (someone else reaped it), so it may already
    // name an unrelated process and must never be signalled again.
    if (error_number == ECHILD) lost_ = true;
    return std::unexpected(error_number);
}

std::expected<void, int> ChildProcess::send_signal(int signal_number) {
    if (status_ || lost_ || pid_ <= 0) return {};
    if (::kill(pid_, signal_number) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> ChildProcess::signal_group(int signal_number) {
    if (status_ || lost_ || pid_ <= 0) return {};
    if (::kill(leads_group_ ? -pid_ : pid_, signal_number) != 0) return std::unexpected(errno);
    return {};
}

void ChildProcess::kill_and_reap() {
    if (pid_ <= 0 || status_ || lost_) return;
    (void)signal_group(SIGKILL);
    (void)wait();
}

namespace {

// The parent's descriptor the child gets as `target` (0, 1 or 2) per `stream`. What it opens
// here (the null device, a pipe end) lands in `held`; for a pipe, `parent_end` receives the
// parent's end.
std::expected<int, int> stream_source(const StandardStream& stream, int target, UniqueFd& held,
                                      UniqueFd& parent_end) {
    switch (stream.kind) {
        case StandardStream::Kind::Null:
            held.reset(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!held) return std::unexpected(errno);
            return held.get();
        case StandardStream::Kind::Descriptor:
            return stream.fd;
        case StandardStream::Kind::Pipe: {
            auto ends = make_pipe();
            if (!ends) return std::unexpected(ends.error());
            if (target == 0) {
                parent_end = std::move(ends->write_end);
                held = std::move(ends->read_end);
            } else {
                parent_end = std::move(ends->read_end);
                held = std::move(ends->write_end);
            }
            return held.get();
        }
    }
    return std::unexpected(EINVAL);
}

}  // namespace

std::expected<ChildProcess, int> spawn(const SpawnRequest& request) {
    ChildStart start;
    UniqueFd parent_ends[3];
    UniqueFd held[3];  // closed in the parent once the child has its copies
    const StandardStream* streams[3] = {&request.standard_input, &request.standard_output,
                                        &request.standard_error};
    for (int target = 0; target < 3; ++target) {
        auto source = stream_source(*streams[target], target, held[target], parent_ends[target]);
        if (!source) return std::unexpected(source.error());
        start.streams[target] = *source;
    }

    std::vector<std::string> argv_storage;
    argv_storage.reserve(request.arguments.size() + 1);
    argv_storage.push_back(request.program);
    for (const auto& argument : request.arguments) argv_storage.push_back(argument);
    std::vector<char*> argv;
    for (auto& argument : argv_storage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    env_storage.reserve(request.environment.size());
    for (const auto& [name, value] : request.environment) env_storage.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);

    start.program = request.program.c_str();
    start.argv = argv.data();
    start.envp = envp.data();
    if (request.working_directory) start.working_directory = request.working_directory->c_str();
    start.own_process_group = request.own_process_group;

    auto pid = start_child(start);
    if (!pid) return std::unexpected(pid.error());
    return ChildProcess(*pid, std::move(parent_ends[0]), std::move(parent_ends[1]),
                        std::move(parent_ends[2]), request.own_process_group);
}

}  // namespace common
