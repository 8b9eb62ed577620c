// The daemon's connection serving beside two minimal framed echo servers, in one run and
// driven by the same client code: each client opens a connection, sends one `status` request
// and reads its reply exactly as the command-line client does, then closes and starts over.
//
//   thread echo  accept, one new thread per connection: read the frame, write the fixed
//                status reply (the daemon's own text for "no session") with one call, close
//   poll echo    one thread, non-blocking sockets in a poll loop, the same reply
//   daemon       accept_connections with handle_connection, no session running
//
// Every server listens on its own socket in a private temporary directory. The three are run
// in short turns, round after round, so a busy machine weighs on each alike; the figures are
// the totals over the rounds. On a shared machine the echo's thread creation swings widely;
// callgrind (REQUESTS below) gives counts that do not. Prints requests per second and the median round trip of each, and
// the daemon's ratios to the thread echo (throughput: higher is better; round trip: lower).
//
// Usage: connection_serving_bench [SECONDS_PER_TURN [ROUNDS [SERVER [CLIENTS [REQUESTS]]]]]
//   SERVER (thread|poll|daemon) and CLIENTS run that one server alone, for profiling; with
//   REQUESTS each client makes exactly that many instead of running for the time given, so
//   that two counts under callgrind differ by the instructions of the requests alone.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "control_client.hpp"
#include "quiet_operations.hpp"
#include "tun_service/startup/run_service.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kReplyBody = tun_service_shared::encode_reply(tun_service_shared::success_reply());

std::string reply_frame() {
    const auto length = static_cast<std::uint32_t>(kReplyBody.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    return frame + kReplyBody;
}
const std::string kReplyFrame = reply_frame();

bool read_exactly(int fd, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads one frame of the size a status request has and answers it.
void echo_one(int fd) {
    char header[4];
    if (!read_exactly(fd, header, sizeof header)) return;
    const std::uint32_t length = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                                 (std::uint32_t(std::uint8_t(header[1])) << 16) |
                                 (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
    if (length == 0 || length > 4096) return;
    char body[4096];
    if (!read_exactly(fd, body, length)) return;
    (void)::send(fd, kReplyFrame.data(), kReplyFrame.size(), MSG_NOSIGNAL);
}

// A server running on threads of its own until stop() shuts its listener.
class Server {
public:
    virtual ~Server() = default;
    virtual void stop() = 0;
};

class ThreadEcho : public Server {
public:
    explicit ThreadEcho(common::UniqueFd listener) : listener_(std::move(listener)) {
        loop_ = std::thread([this] {
            for (;;) {
                auto accepted = common::accept_unix(listener_.get());
                if (!accepted) {
                    if (accepted.error() == EINTR || accepted.error() == ECONNABORTED) continue;
                    return;
                }
                std::thread([fd = std::move(*accepted)] { echo_one(fd.get()); }).detach();
            }
        });
    }
    void stop() override {
        ::shutdown(listener_.get(), SHUT_RDWR);
        loop_.join();
    }

private:
    common::UniqueFd listener_;
    std::thread loop_;
};

class PollEcho : public Server {
public:
    explicit PollEcho(common::UniqueFd listener) : listener_(std::move(listener)) {
        ::fcntl(listener_.get(), F_SETFL, O_NONBLOCK);
        loop_ = std::thread([this] { run(); });
    }
    void stop() override {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        loop_.join();
    }

private:
    struct Peer {
        common::UniqueFd fd;
        std::string held;
    };

    void run() {
        std::map<int, Peer> peers;
        std::vector<pollfd> watched;
        while (!stopping_) {
            watched.assign(1, pollfd{listener_.get(), POLLIN, 0});
            for (const auto& [fd, peer] : peers) watched.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
            if (watched[0].revents & (POLLERR | POLLHUP)) return;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (!watched[i].revents) continue;
                Peer& peer = peers[watched[i].fd];
                char chunk[4096];
                const ssize_t n = ::read(watched[i].fd, chunk, sizeof chunk);
                if (n > 0) peer.held.append(chunk, static_cast<std::size_t>(n));
                const bool whole = peer.held.size() >= 4 &&
                                   peer.held.size() >= 4 + static_cast<std::size_t>(std::uint8_t(peer.held[3]));
                if (whole) (void)::send(watched[i].fd, kReplyFrame.data(), kReplyFrame.size(), MSG_NOSIGNAL);
                if (whole || n <= 0) peers.erase(watched[i].fd);
            }
            if (watched[0].revents & POLLIN) {
                for (;;) {
                    auto accepted = common::accept_unix(listener_.get());
                    if (!accepted) break;
                    const int fd = accepted->get();
                    ::fcntl(fd, F_SETFL, O_NONBLOCK);
                    peers[fd] = Peer{std::move(*accepted), {}};
                }
            }
        }
    }

    common::UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::thread loop_;
};

tun_service::ServiceContext quiet_context(const std::string& run_dir) {
    tun_service::ServiceContext context;
    context.mihomo_path = "/nonexistent/mihomo";
    context.run_dir = run_dir;
    if (auto directory = tun_service::RunDirectory::open(run_dir)) context.run_directory = *directory;
    context.operations = bench::quiet_operations();
    return context;
}

class Daemon : public Server {
public:
    Daemon(common::UniqueFd listener, const std::string& run_dir) {
        service_.listener = std::move(listener);
        service_.installing_uid = ::getuid();
        service_.context = quiet_context(run_dir);
        service_.slot = std::make_shared<tun_service::SessionSlot>();
        loop_ = std::thread([this] { (void)tun_service::accept_connections(service_); });
    }
    void stop() override {
        ::shutdown(service_.listener.get(), SHUT_RDWR);
        loop_.join();
    }

private:
    tun_service::PreparedService service_;
    std::thread loop_;
};

struct Outcome {
    std::size_t requests = 0;
    std::size_t failures = 0;
    std::vector<double> round_trips_us;
};

// `clients` threads ask for the status over and over for `duration`, or `count` times each.
Outcome drive(const std::string& socket_path, int clients, std::chrono::milliseconds duration,
              std::size_t count = 0) {
    std::vector<Outcome> each(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const auto end = Clock::now() + duration;
    for (auto& outcome : each) {
        threads.emplace_back([&outcome, &socket_path, end, count] {
            outcome.round_trips_us.reserve(1 << 16);
            while (count ? outcome.requests + outcome.failures < count : Clock::now() < end) {
                const auto begin = Clock::now();
                auto reply = tools::request_once(socket_path, tun_service_shared::StatusRequest{},
                                                 std::chrono::seconds(5));
                const auto took = Clock::now() - begin;
                if (!reply || reply->error) {
                    ++outcome.failures;
                    continue;
                }
                ++outcome.requests;
                outcome.round_trips_us.push_back(std::chrono::duration<double, std::micro>(took).count());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Outcome total;
    for (auto& outcome : each) {
        total.requests += outcome.requests;
        total.failures += outcome.failures;
        total.round_trips_us.insert(total.round_trips_us.end(), outcome.round_trips_us.begin(),
                                    outcome.round_trips_us.end());
    }
    return total;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

std::unique_ptr<Server> start_server(const std::string& kind, const std::string& directory) {
    const std::string path = directory + "/" + kind + ".sock";
    std::filesystem::remove(path);
    auto listener = common::listen_unix(path);
    if (!listener) {
        std::fprintf(stderr, "listen %s: %s\n", path.c_str(), std::strerror(listener.error()));
        std::exit(1);
    }
    if (kind == "thread") return std::make_unique<ThreadEcho>(std::move(*listener));
    if (kind == "poll") return std::make_unique<PollEcho>(std::move(*listener));
    std::filesystem::create_directories(directory + "/run");
    ::chmod((directory + "/run").c_str(), 0700);
    return std::make_unique<Daemon>(std::move(*listener), directory + "/run");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.25;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 12;
    const auto turn = std::chrono::milliseconds(static_cast<long>(seconds * 1000));

    char pattern[] = "/tmp/connection-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string directory = made;

    if (argc > 4) {  // one server alone
        auto server = start_server(argv[3], directory);
        const std::size_t count = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 0;
        const auto outcome = drive(directory + "/" + argv[3] + ".sock", std::atoi(argv[4]), turn * rounds, count);
        server->stop();
        std::printf("%s: %zu requests, %zu failed, median round trip %.1f us\n", argv[3], outcome.requests,
                    outcome.failures, median(outcome.round_trips_us));
        std::filesystem::remove_all(directory);
        return 0;
    }

    const std::vector<std::string> kinds = {"thread", "poll", "daemon"};
    std::printf("one status request per connection, %d rounds of %.2f s per server\n", rounds, seconds);
    std::printf("%7s  %-7s %12s %14s %9s\n", "clients", "server", "requests/s", "median rt us", "failures");
    for (int clients : {1, 4, 16}) {
        std::map<std::string, Outcome> totals;
        for (int round = 0; round < rounds; ++round) {
            for (const auto& kind : kinds) {
                auto server = start_server(kind, directory);
                auto outcome = drive(directory + "/" + kind + ".sock", clients, turn);
                server->stop();
                auto& total = totals[kind];
                total.requests += outcome.requests;
                total.failures += outcome.failures;
                total.round_trips_us.insert(total.round_trips_us.end(), outcome.round_trips_us.begin(),
                                            outcome.round_trips_us.end());
            }
        }
        const double elapsed = seconds * rounds;
        for (const auto& kind : kinds) {
            const auto& total = totals[kind];
            std::printf("%7d  %-7s %12.0f %14.1f %9zu\n", clients, kind.c_str(),
                        static_cast<double>(total.requests) / elapsed, median(total.round_trips_us),
                        total.failures);
        }
        const auto& echo = totals["thread"];
        const auto& daemon = totals["daemon"];
        std::printf("%7d  daemon / thread echo: throughput %.2fx, median round trip %.2fx\n", clients,
                    static_cast<double>(daemon.requests) / static_cast<double>(std::max<std::size_t>(echo.requests, 1)),
                    median(daemon.round_trips_us) / std::max(median(echo.round_trips_us), 1e-9));
    }
    std::filesystem::remove_all(directory);
    return 0;
}
