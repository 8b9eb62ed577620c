// How much stack a connection's handler uses, to size the workers' stacks. Each handler
// runs through handle_connection on a thread whose stack is painted with a pattern before it
// starts; afterwards the lowest byte no longer holding the pattern marks the deepest point
// reached (the thread's own descriptor and TLS, which glibc puts at the top of a given
// stack, included). The paths: a status; a start of a configuration just under the size
// limit in fake-ip mode with many split resolvers, followed by its lifeline and a stop;
// "/configs" through the start-up watch's DNS takeover; a verify; and a start whose text
// nests as deep as the loader allows. Prints each path's depth and the margin that the
// workers' stack size leaves over the deepest. Build it in a sanitizer build to see theirs.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "large_config.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service/session/session_fixture.hpp"  // tests/: the fake platform and run directory
#include "tun_service/startup/connection_workers.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

constexpr std::size_t kPaintedStack = 64 * 1024 * 1024;
constexpr unsigned char kPaint = 0xA5;

struct Painted {
    const std::function<void()>* work;
};

void* run_painted(void* raw) {
    (*static_cast<Painted*>(raw)->work)();
    return nullptr;
}

// Bytes of the stack that `work` touched, counted from the top.
std::size_t stack_touched(const std::function<void()>& work) {
    void* stack = ::mmap(nullptr, kPaintedStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) std::abort();
    std::memset(stack, kPaint, kPaintedStack);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setstack(&attributes, stack, kPaintedStack);
    Painted painted{&work};
    pthread_t thread;
    if (::pthread_create(&thread, &attributes, run_painted, &painted) != 0) std::abort();
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attributes);
    const auto* bytes = static_cast<const unsigned char*>(stack);
    std::size_t untouched = 0;
    while (untouched < kPaintedStack && bytes[untouched] == kPaint) ++untouched;
    ::munmap(stack, kPaintedStack);
    return kPaintedStack - untouched;
}

// One connection: `client` speaks on one end while handle_connection serves the other on a
// painted stack. Returns the handler's depth.
std::size_t served_depth(session_test::SessionWorld& world, const tun_service::ServiceContext& context,
                         const std::function<void(int)>& client) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    common::UniqueFd client_end(ends[0]);
    std::thread speaker([&] {
        client(client_end.get());
        client_end.reset();
    });
    const std::size_t depth = stack_touched([&] {
        (void)tun_service::handle_connection(common::UniqueFd(ends[1]), ::getuid(), context, world.slot);
    });
    speaker.join();
    return depth;
}

std::optional<tun_service_shared::Reply> ask(int fd, const tun_service_shared::Request& request) {
    if (!tun_service_shared::write_request(fd, request)) return std::nullopt;
    auto reply = tun_service_shared::read_reply(fd);
    if (!reply) return std::nullopt;
    return *reply;
}

tun_dns::DnsContext many_resolvers() {
    tun_dns::DnsContext context;
    for (int i = 0; i < 200; ++i) {
        tun_dns::SplitResolver resolver;
        resolver.domains = {"corp" + std::to_string(i) + ".example", "lab" + std::to_string(i) + ".example."};
        resolver.servers = {"10.0." + std::to_string(i % 250) + ".53", "fd00::" + std::to_string(i + 1)};
        resolver.interface = "utun" + std::to_string(i % 8);
        context.resolvers.push_back(std::move(resolver));
        context.search_domains.push_back("corp" + std::to_string(i) + ".example");
    }
    return context;
}

// A configuration whose one unknown key holds mappings nested as deep as the loader takes.
std::string deepest_config() {
    std::string text = "tun: {enable: true, auto-route: true}\ndeep:\n";
    for (std::size_t level = 1; level + 1 < tun_service_shared::kMaxYamlDepth; ++level) {
        text += std::string(2 * level, ' ') + "k:\n";
    }
    return text + std::string(2 * tun_service_shared::kMaxYamlDepth, ' ') + "v\n";
}

}  // namespace

int main() {
    using tun_service_shared::ControllerRequest;
    using tun_service_shared::StartRequest;
    using tun_service_shared::StatusRequest;
    using tun_service_shared::VerifyRequest;

    session_test::SessionWorld world;
    world.platform->context = many_resolvers();
    const auto context = world.context();
    std::size_t deepest = 0;
    const auto report = [&](const char* path, std::size_t depth, bool completed) {
        std::printf("%-58s %7.1f KiB%s\n", path, static_cast<double>(depth) / 1024,
                    completed ? "" : "   (did not complete as expected)");
        deepest = std::max(deepest, depth);
    };

    bool completed = false;
    const std::size_t status_depth = served_depth(world, context, [&](int fd) {
        auto reply = ask(fd, StatusRequest{});
        completed = reply && !reply->error;
    });
    report("status", status_depth, completed);

    const std::string large = bench::make_large_config(tun_service_shared::kMaxConfigSize - 64 * 1024);
    std::uint32_t pid = 0;
    std::thread others;
    std::size_t controller_depth = 0;
    std::size_t verify_depth = 0;
    bool ready = false;
    bool verified = false;
    completed = false;
    const std::size_t start_depth = served_depth(world, context, [&](int fd) {
        auto started = ask(fd, StartRequest{large, std::nullopt});
        if (!started || started->error || !started->pid) {
            std::printf("start refused: %s\n", started && started->error ? started->error->c_str() : "no reply");
            return;
        }
        pid = *started->pid;
        // While the lifeline holds the session, the start-up watch and the verification run
        // on connections of their own, each measured on its own painted stack.
        for (int attempt = 0; attempt < 300 && !ready; ++attempt) {
            controller_depth = std::max(controller_depth, served_depth(world, context, [&](int other) {
                auto answer = ask(other, ControllerRequest{pid, "/configs"});
                ready = answer && !answer->error;
            }));
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        verify_depth = served_depth(world, context, [&](int other) {
            auto answer = ask(other, VerifyRequest{pid});
            verified = answer && !answer->error;
        });
        // The explicit stop: one byte, one final reply.
        if (::write(fd, "x", 1) != 1) return;
        auto stopped = tun_service_shared::read_reply(fd);
        completed = stopped && !stopped->error;
    });
    report("start (config just under the size limit), lifeline, stop", start_depth, completed);
    report("controller \"/configs\" with the DNS takeover", controller_depth, ready);
    report("verify", verify_depth, verified);

    completed = false;
    const std::size_t nested_depth = served_depth(world, context, [&](int fd) {
        auto reply = ask(fd, StartRequest{deepest_config(), std::nullopt});
        completed = reply && reply->error;
        if (reply && reply->error) std::printf("  the nested start was refused: %s\n", reply->error->c_str());
    });
    report("start nested as deep as the loader allows (refused)", nested_depth, completed);

    std::printf("deepest %.1f KiB; a worker's stack is %zu KiB, %.1fx that\n", static_cast<double>(deepest) / 1024,
                tun_service::kWorkerStackSize / 1024,
                static_cast<double>(tun_service::kWorkerStackSize) / static_cast<double>(deepest));
    return 0;
}
