// Resident memory of the service's request reading under hostile local clients, measured in
// one process through handle_connection over socket pairs: many connections that announce
// the largest frame and send nothing more, many large refused `start`s at once, and one
// `status` padded with millions of ignored members. Reports the resident size at idle, the
// peak of each case and what stays resident afterwards. Linux only (reads /proc/self).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "quiet_operations.hpp"
#include "tun_service/connection/free_memory.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return -1;
}

// Resets the peak resident size to the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

tun_service::ServiceContext quiet_context() {
    tun_service::ServiceContext context;
    context.mihomo_path = "/nonexistent/mihomo";
    context.run_dir = "/nonexistent/run";
    context.parse_program = OSMIRA_DAEMON_BINARY;
    context.operations = bench::quiet_operations();
    return context;
}

struct Served {
    common::UniqueFd client;
    std::thread server;
};

Served serve(const tun_service::ServiceContext& context, const tun_service::SharedSessionSlot& slot) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    Served served;
    served.client.reset(ends[0]);
    served.server = std::thread([fd = ends[1], context, slot]() mutable {
        (void)tun_service::handle_connection(common::UniqueFd(fd), ::getuid(), context, slot);
    });
    return served;
}

void finish(std::vector<Served>& all) {
    for (auto& one : all) one.client.reset();
    for (auto& one : all) one.server.join();
    all.clear();
}

void report(const char* name, long idle) {
    std::printf("%-44s peak %7ld KiB (+%7ld)   after %7ld KiB (+%7ld)\n", name, status_kib("VmHWM:"),
                status_kib("VmHWM:") - idle, status_kib("VmRSS:"), status_kib("VmRSS:") - idle);
}

}  // namespace

int main() {
    tun_service::configure_allocator();  // as the daemon's entry does
    const auto context = quiet_context();
    const auto slot = std::make_shared<tun_service::SessionSlot>();
    const long idle = status_kib("VmRSS:");
    std::printf("idle resident %ld KiB\n", idle);

    {
        reset_peak();
        std::vector<Served> all;
        for (int i = 0; i < 50; ++i) {
            all.push_back(serve(context, slot));
            const std::string announce = header(tun_service_shared::kMaxMessageSize);
            (void)common::write_all(all.back().client.get(), announce);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        report("50 connections announcing 12 MiB, no body", idle);
        finish(all);
    }
    {
        reset_peak();
        std::vector<Served> all;
        const std::string body = R"({"command":"start","config":")" + std::string(8 * 1024 * 1024, 'a') + "\"}";
        const std::string frame = header(static_cast<std::uint32_t>(body.size())) + body;
        std::vector<std::thread> writers;
        for (int i = 0; i < 20; ++i) all.push_back(serve(context, slot));
        for (auto& one : all) {
            writers.emplace_back([fd = one.client.get(), &frame] {
                (void)common::write_all(fd, frame);
                (void)tun_service_shared::read_reply(fd);
            });
        }
        for (auto& writer : writers) writer.join();
        finish(all);
        report("20 concurrent 8 MiB refused starts", idle);
    }
    {
        reset_peak();
        std::string body = R"({"command":"status","pad":[)";
        while (body.size() + 8 < tun_service_shared::kMaxMessageSize) body += "{},";
        body += "{}]}";
        std::vector<Served> all;
        all.push_back(serve(context, slot));
        (void)common::write_all(all.back().client.get(), header(static_cast<std::uint32_t>(body.size())) + body);
        (void)tun_service_shared::read_reply(all.back().client.get());
        finish(all);
        report("one 12 MiB status of {} members", idle);
    }
    return 0;
}
