// The real daemon binary: when it cannot run it writes exactly one line to standard error and
// exits with status 1, also when it was started with its standard descriptors closed.
#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/fd_io.hpp"

namespace {

struct Outcome {
    std::string standard_error;
    int status = -1;
};

Outcome run_daemon(const std::string& shell_prefix, const std::vector<std::string>& arguments) {
    std::string command = shell_prefix + " exec \"$0\"";
    for (std::size_t i = 0; i < arguments.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    common::SpawnRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", command, OSMIRA_DAEMON_BINARY};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.standard_error = common::StandardStream::pipe();
    auto child = common::spawn(request);
    if (!child) return {};
    Outcome outcome;
    outcome.standard_error = common::read_up_to(child->stderr_pipe().get(), 65536).value_or("");
    auto status = child->wait();
    if (status && status->exited()) outcome.status = status->code();
    return outcome;
}

TEST(ProcessEntry, ACannotRunMessageIsOneLineAndStatusOne) {
    struct Case {
        std::string prefix;
        std::vector<std::string> arguments;
        std::string line;
    };
    const Case cases[] = {
        {"", {"--owner-uid", "0"}, "invalid installing user\n"},
        {"", {}, "invalid installing user\n"},
        {"exec 0<&- 1>&-;", {"--owner-uid", "501", "x"}, "invalid installing user\n"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run_daemon(c.prefix, c.arguments);
        EXPECT_EQ(outcome.standard_error, c.line);
        EXPECT_EQ(outcome.status, 1);
    }
}

}  // namespace
