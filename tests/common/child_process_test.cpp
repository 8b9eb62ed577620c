#include "common/child_process.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/fd_io.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::SpawnRequest;
using common::StandardStream;

std::string run_and_capture(SpawnRequest request) {
    request.standard_output = StandardStream::pipe();
    auto child = common::spawn(request);
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    auto output = common::read_up_to(child->stdout_pipe().get(), 1 << 20);
    EXPECT_TRUE(child->wait().has_value());
    return output.value_or("");
}

TEST(ChildProcess, ChildSeesExactlyTheGivenEnvironmentArgumentsAndDirectory) {
    test_support::TempDir dir;
    setenv("OSMIRA_TEST_LEAK", "parent-only", 1);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "env | sort; pwd; printf '%s|' \"$0\" \"$1\"", "first", "second arg"};
    request.environment = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}};
    request.working_directory = dir.path();
    const std::string output = run_and_capture(request);
    // sh adds PWD (and maybe SHLVL, _) itself; nothing of the parent's environment arrives.
    EXPECT_NE(output.find("HOME=" + dir.path() + "\n"), std::string::npos);
    EXPECT_NE(output.find("PATH=/usr/bin:/bin\n"), std::string::npos);
    EXPECT_EQ(output.find("OSMIRA_TEST_LEAK"), std::string::npos);
    EXPECT_NE(output.find(dir.path() + "\nfirst|second arg|"), std::string::npos);
}

TEST(ChildProcess, ChildStartsWithEmptyMaskDefaultSigpipeAndNoInheritedDescriptors) {
    // The parent blocks a signal, ignores SIGPIPE and holds a descriptor without
    // close-on-exec; none of that may reach the child.
    if (::access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "reads the child's state from /proc";
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    auto old_pipe_handler = ::signal(SIGPIPE, SIG_IGN);
    const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC

    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "grep -E '^(SigBlk|SigIgn)' /proc/self/status; ls /proc/self/fd"};
    const std::string output = run_and_capture(request);

    ::close(leaked);
    ::signal(SIGPIPE, old_pipe_handler);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_NE(output.find("SigBlk:\t0000000000000000"), std::string::npos) << output;
    const auto ignored_at = output.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << output;
    const unsigned long long ignored = std::stoull(output.substr(ignored_at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << output;
    // ls itself opens one descriptor for the directory listing (3); 0-2 are the streams.
    EXPECT_EQ(output.substr(output.find("\n0\n") + 1), "0\n1\n2\n3\n") << output;
}

TEST(ChildProcess, StreamsCanBeFilesOrTheNullDevice) {
    test_support::TempDir dir;
    const std::string log = dir.file("log");
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "echo out; echo err >&2; cat"};  // cat reads the null device
    request.standard_output = StandardStream::descriptor(log_fd);
    request.standard_error = StandardStream::descriptor(log_fd);
    auto child = common::spawn(request);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ::close(log_fd);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(test_support::read_file(log), "out\nerr\n");
}

TEST(ChildProcess, MissingOrNonExecutableProgramFailsToSpawn) {
    test_support::TempDir dir;
    SpawnRequest request;
    request.program = dir.file("absent");
    auto missing = common::spawn(request);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);

    request.program = dir.write("plain", "not a program");
    auto plain = common::spawn(request);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), EACCES);
}

TEST(ChildProcess, TryWaitReportsRunningThenExitAndSignalDeath) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "sleep 0.2; exit 7"};
    auto child = common::spawn(request);
    ASSERT_TRUE(child);
    auto first = child->try_wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value());
    std::optional<common::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        auto state = child->try_wait();
        ASSERT_TRUE(state);
        status = *state;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code(), 7);
    // Once reaped, signalling is a harmless no-op and the status stays the same.
    EXPECT_TRUE(child->send_signal(SIGKILL));
    EXPECT_EQ(child->try_wait()->value().code(), 7);

    request.arguments = {"-c", "kill -TERM $$"};
    auto killed = common::spawn(request);
    ASSERT_TRUE(killed);
    auto death = killed->wait();
    ASSERT_TRUE(death);
    EXPECT_TRUE(death->signalled());
    EXPECT_EQ(death->signal(), SIGTERM);
}

TEST(ChildProcess, DestroyingAnUnreapedChildKillsAndReapsIt) {
    pid_t pid = -1;
    {
        SpawnRequest request;
        request.program = "/bin/sh";
        request.arguments = {"-c", "sleep 30"};
        auto child = common::spawn(request);
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped: the pid no longer names a child of ours (no zombie left).
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

TEST(ChildProcess, AChildReapedElsewhereIsNeverSignalledAgain) {
    common::SpawnRequest request;
    request.program = "/bin/sh";  // macOS has no /bin/true
    request.arguments = {"-c", "exit 0"};
    auto child = common::spawn(request);
    ASSERT_TRUE(child);
    int raw = 0;
    ASSERT_EQ(::waitpid(child->pid(), &raw, 0), child->pid());  // reaped behind the handle's back
    auto state = child->try_wait();
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), ECHILD);
    // The pid may already belong to another process: signalling must be a no-op now.
    EXPECT_TRUE(child->send_signal(SIGKILL));
}

}  // namespace

namespace {

TEST(ChildProcess, EvenTheHighestDescriptorStaysOutOfTheChild) {
    // The highest descriptor the process may hold, without close-on-exec: the child must
    // still see only its three streams (and ls's own directory descriptor).
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16)) - 1;
    const int source = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(source, 0);
    ASSERT_EQ(::dup2(source, highest), highest);
    ::close(source);

    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "ls /dev/fd"};  // the process's own descriptors, on Linux and macOS
    const std::string output = run_and_capture(request);
    ::close(highest);
    EXPECT_EQ(output, "0\n1\n2\n3\n") << output;
}

TEST(ChildProcess, AMissingWorkingDirectoryFailsTheSpawnAndLeavesNoChild) {
    test_support::TempDir dir;
    SpawnRequest request;
    request.program = "/bin/sh";
    request.working_directory = dir.file("absent");
    auto child = common::spawn(request);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ENOENT);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace

namespace {

// True once `pid` has ended: gone, or a zombie waiting for whoever adopted it.
bool ended_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (std::getline(stat, line)) {
            const auto close = line.rfind(')');
            if (close != std::string::npos && line.compare(close, 4, ") Z ") == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A shell that starts a sleeping child of its own and prints that child's pid.
SpawnRequest shell_with_a_child(bool own_group) {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", "sleep 30 & echo $!; wait"};
    request.standard_output = StandardStream::pipe();
    request.own_process_group = own_group;
    return request;
}

pid_t read_pid_line(common::ChildProcess& child) {
    std::string line;
    char c = 0;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return static_cast<pid_t>(std::atoi(line.c_str()));
}

TEST(ChildProcess, AChildOfItsOwnGroupTakesWhatItStartsAlongWhenSignalledOrDropped) {
    for (const bool signalled : {true, false}) {
        SCOPED_TRACE(signalled ? "signal_group" : "dropped");
        pid_t grandchild = 0;
        {
            auto child = common::spawn(shell_with_a_child(true));
            ASSERT_TRUE(child);
            grandchild = read_pid_line(*child);
            ASSERT_GT(grandchild, 0);
            EXPECT_TRUE(child->leads_group());
            EXPECT_EQ(::getpgid(child->pid()), child->pid());
            EXPECT_EQ(::getpgid(grandchild), child->pid());
            if (signalled) {
                ASSERT_TRUE(child->signal_group(SIGTERM));
                auto status = child->wait();
                ASSERT_TRUE(status);
                EXPECT_TRUE(status->signalled());
                // Reaped: the group's id is free for others, so nothing is sent any more.
                EXPECT_TRUE(child->signal_group(SIGKILL));
            }
        }
        EXPECT_TRUE(ended_soon(grandchild));
    }
}

TEST(ChildProcess, WithoutTheOptionTheChildStaysInTheParentsGroup) {
    auto child = common::spawn(shell_with_a_child(false));
    ASSERT_TRUE(child);
    const pid_t grandchild = read_pid_line(*child);
    EXPECT_FALSE(child->leads_group());
    EXPECT_EQ(::getpgid(child->pid()), ::getpgid(0));
    // signal_group reaches the child alone, never the parent's group.
    ASSERT_TRUE(child->signal_group(SIGKILL));
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(::kill(grandchild, 0), 0);
    ::kill(grandchild, SIGKILL);
}

}  // namespace
