#include "common/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace common {

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WEXITSTATUS(raw); }
bool ExitStatus::signalled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

ChildProcess::ChildProcess(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe,
                           UniqueFd stderr_pipe)
    : pid_(pid),
      stdin_pipe_(std::move(stdin_pipe)),
      stdout_pipe_(std::move(stdout_pipe)),
      stderr_pipe_(std::move(stderr_pipe)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      lost_(std::exchange(other.lost_, false)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, std::nullopt);
        lost_ = std::exchange(other.lost_, false);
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

void ChildProcess::kill_and_reap() {
    if (pid_ <= 0 || status_ || lost_) return;
    (void)send_signal(SIGKILL);
    (void)wait();
}

namespace {

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

// Adds the file action that gives the child `target` (0, 1 or 2) per `stream`. For a pipe,
// `parent_end` receives the parent's end and `child_end` the end the child gets.
int route_stream(posix_spawn_file_actions_t* actions, const StandardStream& stream, int target,
                 UniqueFd& parent_end, UniqueFd& child_end) {
    switch (stream.kind) {
        case StandardStream::Kind::Null:
            return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                                    target == 0 ? O_RDONLY : O_WRONLY, 0);
        case StandardStream::Kind::Descriptor:
            return posix_spawn_file_actions_adddup2(actions, stream.fd, target);
        case StandardStream::Kind::Pipe: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
            UniqueFd read_end(ends[0]);
            UniqueFd write_end(ends[1]);
            if (target == 0) {
                parent_end = std::move(write_end);
                child_end = std::move(read_end);
            } else {
                parent_end = std::move(read_end);
                child_end = std::move(write_end);
            }
            return posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
        }
    }
    return EINVAL;
}

}  // namespace

std::expected<ChildProcess, int> spawn(const SpawnRequest& request) {
    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(rc);
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(rc);
    setup.attributes_ready = true;

    UniqueFd parent_ends[3];
    UniqueFd child_ends[3];
    const StandardStream* streams[3] = {&request.standard_input, &request.standard_output,
                                        &request.standard_error};
    for (int target = 0; target < 3; ++target) {
        if (int rc = route_stream(&setup.actions, *streams[target], target, parent_ends[target],
                                  child_ends[target]);
            rc != 0) {
            return std::unexpected(rc);
        }
    }
    if (request.working_directory) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                          request.working_directory->c_str());
            rc != 0) {
            return std::unexpected(rc);
        }
    }
    // Whatever a library opened without close-on-exec still stays out of the child.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return std::unexpected(rc);
    }

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask); rc != 0) {
        return std::unexpected(rc);
    }
    if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals); rc != 0) {
        return std::unexpected(rc);
    }
    if (int rc = posix_spawnattr_setflags(&setup.attributes,
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        rc != 0) {
        return std::unexpected(rc);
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

    pid_t pid = -1;
    // posix_spawn (not posix_spawnp): the program is always an absolute path, never searched.
    if (int rc = posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attributes,
                             argv.data(), envp.data());
        rc != 0) {
        return std::unexpected(rc);
    }
    return ChildProcess(pid, std::move(parent_ends[0]), std::move(parent_ends[1]),
                        std::move(parent_ends[2]));
}

}  // namespace common
