// Resident memory of the daemon while hostile configurations go through its intake, measured
// in one process through handle_connection over socket pairs with the real parse child (the
// built daemon binary): deep flow nesting, wide and deep aliases, merges, long keys, many
// escapes and the largest realistic configuration, one request and kMaxConcurrentParses
// requests at once. For each case it prints the daemon's peak resident growth beside its
// bound (64 MiB + 3 × the text of every request in flight), the largest resident size any
// parse child reached so far beside the child's address-space limit, how long the requests
// took and what they were answered (a request the connection layer sheds, for want of frame
// budget or time, gets no reply). Linux only (reads /proc/self); run it as root to have the
// children drop to "nobody" as in the service.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "large_config.hpp"
#include "quiet_operations.hpp"
#include "tun_service/connection/free_memory.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service/intake/parse_child_confinement.hpp"
#include "tun_service/intake/parse_slots.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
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

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

long largest_child_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss;
}

tun_service::ServiceContext quiet_context() {
    tun_service::ServiceContext context;
    context.mihomo_path = "/nonexistent/mihomo";
    context.run_dir = "/nonexistent/run";
    context.parse_program = OSMIRA_DAEMON_BINARY;
    context.operations = bench::quiet_operations();
    return context;
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string wide_aliases() {
    std::string text = "a0: &a0 [" + repeated("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx, ", 9) + "x]\n";
    for (int level = 1; level <= 3; ++level) {
        const std::string below = "*a" + std::to_string(level - 1);
        text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [" +
                repeated(below + ", ", 9) + below + "]\n";
    }
    return text + "b: [" + repeated("*a3, ", 9) + "*a3]\n";
}

std::string deep_aliases() {
    std::string text = "d0: &d0 {k: v}\n";
    for (int level = 1; level <= 18; ++level) {
        const std::string below = "*d" + std::to_string(level - 1);
        text += "d" + std::to_string(level) + ": &d" + std::to_string(level) + " {a: " + below + ", b: " + below + "}\n";
    }
    return text;
}

std::string merges() {
    std::string text = "base: &b {";
    for (int i = 0; i < 50; ++i) text += "key" + std::to_string(i) + ": value, ";
    text += "last: 1}\n";
    for (int i = 0; i < 9000; ++i) text += "m" + std::to_string(i) + ": {<<: *b, x: " + std::to_string(i) + "}\n";
    return text;
}

std::string long_keys() {
    std::string text;
    for (int i = 0; text.size() + 1100 < tun_service_shared::kMaxConfigSize; ++i) {
        text += std::string(1000, 'k') + std::to_string(i) + ": 1\n";
    }
    return text;
}

// Half the largest text: each "\N" takes three bytes in the request's JSON, and the request
// must fit its frame. Written back, each is six ("\u0085"), past the reply frame.
std::string many_escapes() {
    return "v: \"" + repeated("\\N", tun_service_shared::kMaxConfigSize / 4) + "\"\n";
}

struct Outcome {
    std::string answer;
    double seconds = 0;
};

// One `start` of `text` through handle_connection; the reply's error, or "accepted".
Outcome start(const tun_service::ServiceContext& context, const tun_service::SharedSessionSlot& slot,
              const std::string& frame) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    common::UniqueFd client(ends[0]);
    const auto started = std::chrono::steady_clock::now();
    std::thread server([fd = ends[1], context, slot]() mutable {
        (void)tun_service::handle_connection(common::UniqueFd(fd), ::getuid(), context, slot);
    });
    (void)common::write_all(client.get(), frame);
    const auto reply = tun_service_shared::read_reply(client.get());
    client.reset();
    server.join();
    Outcome outcome;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!reply) {
        outcome.answer = "no reply: " + reply.error().message;
    } else {
        outcome.answer = reply->error ? *reply->error : "accepted";
    }
    return outcome;
}

std::string frame_of(const std::string& text) {
    const std::string body = tun_service_shared::encode_request(tun_service_shared::StartRequest{text, std::nullopt});
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                      static_cast<char>(length >> 8), static_cast<char>(length)};
    return frame + body;
}

void run_case(const char* name, const std::string& text, std::size_t at_once,
              const tun_service::ServiceContext& context, const tun_service::SharedSessionSlot& slot, long idle) {
    const std::string frame = frame_of(text);
    tun_service::release_free_memory();
    reset_peak();
    std::vector<Outcome> outcomes(at_once);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < at_once; ++i) {
        clients.emplace_back([&, i] { outcomes[i] = start(context, slot, frame); });
    }
    for (auto& client : clients) client.join();
    double slowest = 0;
    std::map<std::string, int> answers;
    for (const auto& outcome : outcomes) {
        slowest = std::max(slowest, outcome.seconds);
        ++answers[outcome.answer.substr(0, 72)];
    }
    std::string answered;
    for (const auto& [answer, count] : answers) {
        answered += (answered.empty() ? "" : "; ") + std::to_string(count) + "x \"" + answer + "\"";
    }
    const long peak = status_kib("VmHWM:") - idle;
    const long bound = 64 * 1024 + static_cast<long>(3 * at_once * text.size() / 1024);
    std::printf("%-26s %8zu KiB x%zu: daemon peak +%7ld KiB (bound %7ld KiB, %s); largest child %7ld KiB "
                "(limit %zu KiB); slowest %.3f s; %s\n",
                name, text.size() / 1024, at_once, peak, bound, peak <= bound ? "within" : "OVER",
                largest_child_kib(), tun_service::kParseChildAddressSpace / 1024, slowest,
                answered.c_str());
}

}  // namespace

// With an argument, only the shapes whose name holds it.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    tun_service::configure_allocator();  // as the daemon's entry does
    const auto context = quiet_context();
    const auto slot = std::make_shared<tun_service::SessionSlot>();
    const long idle = status_kib("VmRSS:");
    std::printf("idle resident %ld KiB; children run as uid %u\n", idle,
                ::geteuid() == 0 ? tun_service::parse_child_account().uid : ::geteuid());

    const struct {
        const char* name;
        std::function<std::string()> make;
    } shapes[] = {
        {"deep flow nesting", [] { return std::string(tun_service_shared::kMaxConfigSize, '['); }},
        {"wide aliases", wide_aliases},
        {"deep aliases", deep_aliases},
        {"merges", merges},
        {"long keys", long_keys},
        {"many escapes", many_escapes},
        {"large realistic", [] { return bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096); }},
    };
    for (const auto& shape : shapes) {
        if (std::string(shape.name).find(only) == std::string::npos) continue;
        const std::string text = shape.make();
        run_case(shape.name, text, 1, context, slot, idle);
        run_case(shape.name, text, tun_service::kMaxConcurrentParses, context, slot, idle);
    }
    // More requests than parse slots: the rest wait for theirs.
    if (std::string("deep flow nesting").find(only) == std::string::npos) return 0;
    run_case("deep flow nesting", std::string(tun_service_shared::kMaxConfigSize, '['),
             2 * tun_service::kMaxConcurrentParses, context, slot, idle);
    return 0;
}
