// Where a proxy session's time goes while the service waits for children: whole sessions run
// in this process through handle_connection over socket pairs, with the stand-in core as the
// proxy core, the real cache flush and verification runners driving small stand-in tools, and
// the DNS store left out (its operations answer at once). For each phase the program prints
// the median wall time and the time the service's threads spent asleep (sleep_meter.hpp):
//   start   the start request until its reply (the core launched);
//   ready   the "/configs" request whose answer shows the TUN up, once the core's log holds
//           its DNS listener lines, until its reply (DNS takeover and cache flush included);
//   verify  the verify request until its reply (the system DNS check and the HTTPS check);
//   stop    the stop byte on the lifeline until the final reply;
// and beside the stop, the time the core took to exit after its SIGTERM and the restore's own
// work: the stop's cache flush tools run once more after it, each waited for by a blocking
// waitpid.
//
//   session_wait_bench STAND_IN_CORE [SESSIONS]
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "sleep_meter.hpp"
#include "tun_connectivity/verify_connectivity.hpp"
#include "tun_dns/flush_dns_cache.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using tun_service_shared::Reply;

constexpr const char* kFakeIpConfig =
    "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\n  enhanced-mode: fake-ip\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// One connection served on a thread whose sleeps are counted.
class Served {
public:
    Served(const tun_service::ServiceContext& context, const tun_service::SharedSessionSlot& slot) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client_.reset(ends[0]);
        (void)common::set_receive_timeout(client_.get(), std::chrono::seconds(10));
        server_ = std::thread([served = common::UniqueFd(ends[1]), context, slot]() mutable {
            bench::count_this_thread();
            (void)tun_service::handle_connection(std::move(served), ::getuid(), context, slot);
        });
    }
    ~Served() {
        client_.reset();
        server_.join();
    }
    Reply ask(const tun_service_shared::Request& request) {
        if (!tun_service_shared::write_request(client_.get(), request)) std::abort();
        return reply();
    }
    Reply reply() {
        auto got = tun_service_shared::read_reply(client_.get());
        if (!got) {
            std::fprintf(stderr, "no reply: %s\n", got.error().message.c_str());
            std::exit(1);
        }
        return *got;
    }
    void send_stop_byte() {
        if (::write(client_.get(), "x", 1) != 1) std::abort();
    }

private:
    common::UniqueFd client_;
    std::thread server_;
};

double ms_between(std::uint64_t from, std::uint64_t to) { return static_cast<double>(to - from) / 1e6; }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Phase {
    std::vector<double> wall_ms, asleep_ms, sleeps;
    void add(std::uint64_t began, const bench::SleepTally& before) {
        const auto tally = bench::sleep_tally() - before;
        wall_ms.push_back(ms_between(began, bench::monotonic_ns()));
        asleep_ms.push_back(static_cast<double>(tally.asleep_ns) / 1e6);
        sleeps.push_back(static_cast<double>(tally.sleeps));
    }
    void print(const char* name) const {
        std::printf("%-7s median %7.2f ms wall, %7.2f ms asleep in %4.0f sleeps (min wall %.2f, max %.2f)\n", name,
                    median(wall_ms), median(asleep_ms), median(sleeps),
                    *std::min_element(wall_ms.begin(), wall_ms.end()), *std::max_element(wall_ms.begin(), wall_ms.end()));
    }
};

// The instant `pid` ends, seen by a thread of its own through a pidfd (any process can be
// watched this way, whoever its parent is).
class EndWatch {
public:
    explicit EndWatch(pid_t pid) {
        fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            pollfd watched{fd_, POLLIN, 0};
            while (::poll(&watched, 1, 10'000) == 0) {
            }
            ended_ns_ = bench::monotonic_ns();
        });
    }
    std::uint64_t ended_ns() {
        if (thread_.joinable()) thread_.join();
        return ended_ns_;
    }
    ~EndWatch() {
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
    std::uint64_t ended_ns_ = 0;
    std::thread thread_;
};

// Starts each tool and waits for it with waitpid, one after the other.
double blocking_run_ms(const std::vector<tun_dns::FlushCommand>& tools) {
    const auto began = bench::monotonic_ns();
    for (const auto& tool : tools) {
        common::SpawnRequest request;
        request.program = tool.program;
        request.arguments = tool.arguments;
        auto child = common::spawn(request);
        if (!child || !child->wait()) std::abort();
    }
    return ms_between(began, bench::monotonic_ns());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STAND_IN_CORE [SESSIONS]\n", argv[0]);
        return 2;
    }
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 20;

    char pattern[] = "/tmp/osmira-session-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    const std::string run_dir = dir + "/run";
    ::mkdir(run_dir.c_str(), 0700);
    // Stand-ins for the tools: scutil shows the proxy's DNS as the default resolver, curl
    // reports a 204 as its write-out line. Nothing leaves the machine.
    write_script(dir + "/scutil", "printf 'DNS configuration\\n\\nresolver #1\\n  nameserver[0] : 127.0.0.1\\n'\n");
    write_script(dir + "/curl", "printf '204 0.001 0.002 0.003 0.004'\n");

    std::atomic<int> stop_flushes{0};
    std::atomic<bool> stopping{false};
    tun_service::ServiceContext context;
    context.mihomo_path = argv[1];
    context.run_dir = run_dir;
    context.run_directory = tun_service::RunDirectory::open(run_dir).value();
    const std::vector<tun_dns::FlushCommand> flush_tools = {{"/bin/true", {}}, {"/bin/sh", {"-c", "exit 0"}}};
    context.operations.flush_dns_cache = [&]() -> common::Result<void> {
        if (stopping) ++stop_flushes;
        return tun_dns::flush_dns_cache_with(flush_tools);
    };
    context.operations.dns_context = [] { return common::Result<tun_dns::DnsContext>(tun_dns::DnsContext{}); };
    context.operations.apply = [](const std::string&, const tun_dns::DnsContext&) { return common::Result<void>(); };
    context.operations.restore_dns = [](const tun_service::RunDirectory&) {
        return common::Result<tun_dns::RestoreOutcome>(tun_dns::RestoreOutcome{.flushed = false});
    };
    const tun_connectivity::VerificationTools tools{dir + "/scutil", dir + "/curl",
                                                     {"https://connectivity.invalid/generate_204"}};
    context.operations.verify_connectivity = [tools] { return tun_connectivity::verify_connectivity_with(tools); };
    auto slot = std::make_shared<tun_service::SessionSlot>();

    Phase start, ready, verify, stop;
    std::vector<double> core_exit_ms, flush_ms;
    for (int i = 0; i < sessions; ++i) {
        stopping = false;
        Served lifeline(context, slot);
        auto began = bench::monotonic_ns();
        auto before = bench::sleep_tally();
        const Reply started = lifeline.ask(tun_service_shared::StartRequest{kFakeIpConfig, std::nullopt});
        start.add(began, before);
        if (started.error || !started.pid) {
            std::fprintf(stderr, "start failed: %s\n", started.error.value_or("no pid").c_str());
            return 1;
        }
        const std::uint32_t pid = *started.pid;

        // The answer that makes the session ready comes once the core's log shows its listeners.
        const auto log_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (read_file(run_dir + "/mihomo.log").find("DNS server(TCP) listening at: 127.0.0.1:53") ==
               std::string::npos) {
            if (std::chrono::steady_clock::now() > log_deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (::access((run_dir + "/controller.sock").c_str(), F_OK) != 0) {
            if (std::chrono::steady_clock::now() > log_deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        began = bench::monotonic_ns();
        before = bench::sleep_tally();
        Reply answer;
        {
            Served request(context, slot);
            answer = request.ask(tun_service_shared::ControllerRequest{pid, "/configs"});
        }
        ready.add(began, before);
        if (answer.error) {
            std::fprintf(stderr, "not ready: %s\n", answer.error->c_str());
            return 1;
        }

        began = bench::monotonic_ns();
        before = bench::sleep_tally();
        Reply verified;
        {
            Served request(context, slot);
            verified = request.ask(tun_service_shared::VerifyRequest{pid});
        }
        verify.add(began, before);
        if (verified.error) {
            std::fprintf(stderr, "not verified: %s\n", verified.error->c_str());
            return 1;
        }

        EndWatch core_end(static_cast<pid_t>(pid));
        stop_flushes = 0;
        stopping = true;
        began = bench::monotonic_ns();
        before = bench::sleep_tally();
        lifeline.send_stop_byte();
        const Reply final_reply = lifeline.reply();
        stop.add(began, before);
        if (final_reply.error) {
            std::fprintf(stderr, "stop failed: %s\n", final_reply.error->c_str());
            return 1;
        }
        if (const auto ended = core_end.ended_ns(); ended != 0 && bench::last_group_term_ns() != 0) {
            core_exit_ms.push_back(ms_between(bench::last_group_term_ns(), ended));
        }
        // The restore's own work, after the stop: its flush tools once more for each flush it
        // ran, each started and waited for by a blocking waitpid, which ends at the exit.
        double flushing = 0;
        for (int f = 0; f < stop_flushes; ++f) flushing += blocking_run_ms(flush_tools);
        flush_ms.push_back(flushing);
    }

    std::printf("%d sessions with the stand-in core (medians)\n", sessions);
    start.print("start");
    ready.print("ready");
    verify.print("verify");
    stop.print("stop");
    const double exit_ms = median(core_exit_ms), restore_ms = median(flush_ms), stop_ms = median(stop.wall_ms);
    std::printf("stop: the core exits %.2f ms after SIGTERM; the restore's own work (its flush tools, waited for "
                "by waitpid) takes %.2f ms; stop -> reply is %.2fx their sum\n",
                exit_ms, restore_ms, stop_ms / (exit_ms + restore_ms));
    std::printf("asleep per session: %.2f ms\n",
                median(start.asleep_ms) + median(ready.asleep_ms) + median(verify.asleep_ms) + median(stop.asleep_ms));
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
