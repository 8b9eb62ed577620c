// The DNS refresh of a running session: the time of one pass from the end of the debounce to
// the reloaded policy (recompute the context from the store, plan, write "session.json",
// reload, record), against the in-memory store and a controller that answers at once, so the
// figure is the service's part without the core's own reload. And the watch's cost while the
// network is quiet: the CPU the process uses and the threads it adds.
//
//   BM_RefreshPass/<services>/<rules>: a network of that many extra VPN services, a prepared
//     configuration with that many rules and proxies; one VPN's server flips each pass.
//   BM_QuietWatch: a second of quiet with the watch armed.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "dns_refresh/fake_controller.hpp"
#include "support/temp_dir.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/system_dns_context.hpp"
#include "tun_service/dns_refresh/dns_refresh.hpp"
#include "tun_service/dns_refresh/refresh_plan.hpp"

namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kPid = 77;

tun_dns::Owned strings(const std::vector<std::string>& texts) {
    tun_dns::Owned array = tun_dns::plist_make_array();
    for (const auto& text : texts) tun_dns::plist_array_append(array.get(), tun_dns::plist_make_string(text));
    return array;
}

tun_dns::Owned vpn_entity(const std::string& domain, const std::string& server, const std::string& interface) {
    tun_dns::Owned entity = tun_dns::plist_make_dictionary();
    tun_dns::plist_dictionary_set(entity.get(), "SupplementalMatchDomains", strings({domain}));
    tun_dns::plist_dictionary_set(entity.get(), "ServerAddresses", strings({server}));
    tun_dns::plist_dictionary_set(entity.get(), "InterfaceName", tun_dns::plist_make_string(interface));
    return entity;
}

std::string prepared_config(std::size_t rules) {
    nlohmann::json proxies = nlohmann::json::array();
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < rules; ++i) {
        proxies.push_back({{"name", "p" + std::to_string(i)}, {"type", "direct"}});
        list.push_back("DOMAIN-SUFFIX,site" + std::to_string(i) + ".example,p" + std::to_string(i));
    }
    list.push_back("MATCH,DIRECT");
    return nlohmann::json{{"dns", {{"enable", true}, {"enhanced-mode", "fake-ip"}}},
                          {"proxies", proxies},
                          {"rules", list},
                          {"tun", {{"enable", true}}}}
        .dump();
}

// A ready session over an in-memory network, with its controller.
struct World {
    explicit World(std::size_t services, std::size_t rules)
        : controller(run_dir.file("controller.sock")) {
        for (std::size_t i = 0; i < services; ++i) {
            const std::string name = "VPN" + std::to_string(i);
            state->set_value("State:/Network/Service/" + name + "/DNS",
                             vpn_entity("corp" + std::to_string(i) + ".example", "10.8." + std::to_string(i % 256) + ".53",
                                        "utun" + std::to_string(3 + i % 8))
                                 .get());
        }
        context.run_dir = run_dir.path();
        context.run_directory = tun_service::RunDirectory::open(run_dir.path()).value();
        context.operations.dns_context = [this] {
            return tun_dns::dns_context_with(tun_dns::in_memory_store_connector(state),
                                             [](const std::string&) { return std::string("en0"); });
        };
        auto made = std::make_shared<tun_service::RefreshBasis>();
        made->prepared_config = prepared_config(rules);
        made->platform.watch = tun_dns::in_memory_watching_connector(state);
        made->platform.replace_temporary_dns = [](const std::vector<std::string>&) -> common::Result<void> { return {}; };
        basis = made;
        auto running = context.operations.dns_context();
        slot->session = tun_service::ActiveSession{.dns = *running, .pid = kPid, .dns_applied = true, .ready = true};
        slot->refresh.pid = kPid;
        slot->refresh.basis = basis;
    }
    ~World() { tun_service::end_dns_refresh(*slot); }

    test_support::TempDir run_dir;
    std::shared_ptr<tun_dns::InMemoryConfigState> state = std::make_shared<tun_dns::InMemoryConfigState>();
    tun_service::ServiceContext context;
    tun_service::SharedSessionSlot slot = std::make_shared<tun_service::SessionSlot>();
    std::shared_ptr<const tun_service::RefreshBasis> basis;
    refresh_test::FakeController controller;
};

void BM_RefreshPass(benchmark::State& state) {
    World world(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    bool flip = false;
    for (auto _ : state) {
        state.PauseTiming();
        flip = !flip;
        world.state->set_value("State:/Network/Service/Moving/DNS",
                               vpn_entity("corp-moving.example", flip ? "10.9.0.53" : "10.9.0.54", "utun9").get());
        state.ResumeTiming();
        const auto report = tun_service::refresh_session_dns(world.context, world.slot, kPid, *world.basis);
        if (report.outcome != tun_service::RefreshReport::Outcome::Reloaded) {
            state.SkipWithError(("no reload: " + report.detail).c_str());
            break;
        }
    }
}
BENCHMARK(BM_RefreshPass)->Args({1, 10})->Args({16, 1000})->Args({128, 10000})->Unit(benchmark::kMillisecond);

std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(tasks);
    }
    return count;
}

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_QuietWatch(benchmark::State& state) {
    World world(16, 10);
    const std::size_t threads_before = thread_count();
    {
        std::lock_guard lock(world.slot->mutex);
        tun_service::begin_dns_refresh(world.context, world.slot);
    }
    std::this_thread::sleep_for(100ms);  // the catch-up pass
    const std::size_t threads_with_watch = thread_count();
    double cpu = 0;
    for (auto _ : state) {
        const double before = cpu_seconds();
        std::this_thread::sleep_for(1s);
        cpu += cpu_seconds() - before;
    }
    state.counters["threads_added"] = static_cast<double>(threads_with_watch - threads_before);
    state.counters["cpu_ms_per_quiet_s"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QuietWatch)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
