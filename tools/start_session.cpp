#include "start_session.hpp"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/deadline.hpp"
#include "control_client.hpp"
#include "startup_progress.hpp"

namespace tools {

namespace {

using namespace std::chrono_literals;
using tun_service_shared::ControllerRequest;
using tun_service_shared::Reply;
using tun_service_shared::StartRequest;
using tun_service_shared::VerifyRequest;

// The service rolls back a session that is not verified within 20 seconds of its launch; the
// client gives up polling well before that, so its own verify still fits in the window.
constexpr auto kReadyPollLimit = 14s;
constexpr auto kPollInterval = 200ms;

volatile std::sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

void step(const std::string& text) { std::cout << "==> " << text << std::endl; }

// What the lifeline says when it becomes readable: the service ended the session.
void report_lifeline_end(int lifeline) {
    auto reply = tun_service_shared::read_reply(lifeline);
    if (reply && reply->error) {
        step("the service ended the session: " + *reply->error);
    } else {
        step("the service ended the session (the proxy core exited)");
    }
}

// A poll answer while the proxy core is still coming up, in words for the person waiting: the
// controller socket not being there yet is the normal first answer, not an error.
std::string waiting_for(const std::string& detail) {
    if (detail.starts_with("connect private TUN controller: ") || detail.starts_with("read TUN controller: ")) {
        return "the proxy core is starting (its controller does not answer yet)";
    }
    return detail;
}

bool lifeline_readable(int lifeline, std::chrono::milliseconds wait) {
    pollfd entry{lifeline, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
    return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Sends the stop byte and waits for the final reply.
int stop(int lifeline) {
    step("stopping the session");
    const char byte = 0;
    if (::write(lifeline, &byte, 1) != 1) {
        std::cerr << "cannot ask the service to stop; closing the connection stops the session\n";
        return 1;
    }
    auto reply = tun_service_shared::read_reply(lifeline);
    if (!reply) {
        std::cerr << "no final reply: " << reply.error().message << "\n";
        return 1;
    }
    if (reply->error) {
        std::cerr << "stopped, but the DNS restore reported: " << *reply->error << "\n";
        return 1;
    }
    step("session stopped; the previous DNS settings are restored");
    return 0;
}

}  // namespace

int run_start(const StartOptions& options) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    step("starting a session");
    auto lifeline = connect_control(options.socket_path, 30s);
    if (!lifeline) {
        std::cerr << lifeline.error().message << "\n";
        return 1;
    }
    auto started = exchange(lifeline->get(), StartRequest{options.config_text, options.tailscale});
    if (!started) {
        std::cerr << started.error().message << "\n";
        return 1;
    }
    if (started->error || !started->pid) {
        std::cerr << "start refused: " << started->error.value_or("no proxy core pid in the reply") << "\n";
        return 1;
    }
    const std::uint32_t pid = *started->pid;
    step("proxy core running, pid " + std::to_string(pid));
    const auto summary = split_dns_summary(started->body.value_or(""));
    if (!summary.empty()) {
        step("effective configuration (DNS):");
        for (const auto& line : summary) std::cout << "    " << line << "\n";
    }

    step("waiting for the TUN interface and the DNS takeover");
    const auto poll_deadline = common::deadline_after(kReadyPollLimit);
    std::string last_detail;
    for (;;) {
        if (stop_requested) return stop(lifeline->get());
        if (lifeline_readable(lifeline->get(), 0ms)) {
            report_lifeline_end(lifeline->get());
            return 1;
        }
        auto reply = request_once(options.socket_path, ControllerRequest{pid, "/configs"}, 5s);
        // Ctrl-C interrupts the poll itself; what it left half done does not matter any more.
        if (stop_requested) return stop(lifeline->get());
        const StartupProgress progress =
            reply ? judge_startup_reply(*reply) : StartupProgress{StartupProgress::State::Waiting, reply.error().message};
        if (progress.state == StartupProgress::State::Ready) break;
        if (progress.state == StartupProgress::State::Failed) {
            std::cerr << "start failed: " << progress.detail << "\n";
            stop(lifeline->get());
            return 1;
        }
        if (progress.detail != last_detail) {
            std::cout << "    " << waiting_for(progress.detail) << "\n";
            last_detail = progress.detail;
        }
        if (common::has_passed(poll_deadline)) {
            std::cerr << "the session did not become ready in time: " << last_detail << "\n";
            stop(lifeline->get());
            return 1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    step("session ready: the system DNS points at the proxy core");

    step("verifying connectivity");
    auto verified = request_once(options.socket_path, VerifyRequest{pid}, 20s);
    if (stop_requested) return stop(lifeline->get());
    if (!verified || verified->error) {
        std::cerr << "verification failed: " << (verified ? *verified->error : verified.error().message) << "\n";
        stop(lifeline->get());
        return 1;
    }
    step("verified: names resolve and HTTPS reaches the internet");

    if (options.duration) {
        step("holding the session for " + std::to_string(options.duration->count()) + " ms");
    } else {
        step("session running; press Ctrl-C to stop");
    }
    const auto hold_until = options.duration ? common::deadline_after(*options.duration) : common::Instant::max();
    while (!stop_requested && !common::has_passed(hold_until)) {
        if (lifeline_readable(lifeline->get(), kPollInterval)) {
            report_lifeline_end(lifeline->get());
            return 1;
        }
    }
    return stop(lifeline->get());
}

}  // namespace tools
