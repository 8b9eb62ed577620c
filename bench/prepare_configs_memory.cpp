// Peak heap of one prepare_configs call on the large configuration, as a multiple of the
// text size. A separate program from the timing benchmark, because counting every
// allocation slows the allocator down and would distort the times.
#include <cstdio>
#include <string>

#include "heap_meter.hpp"
#include "large_config.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"

int main() {
    const std::string text = bench::make_large_config(tun_service_shared::kMaxConfigSize - 4096);
    bench::heap_meter_reset();
    const auto result = tun_service_shared::prepare_configs(text, "/tmp/run/controller.sock");
    const std::size_t peak = bench::heap_meter_peak_above_reset();
    if (!result) {
        std::fprintf(stderr, "prepare_configs failed: %s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("text %zu bytes; result %zu bytes; peak heap above the text %zu bytes; "
                "peak heap / text %.2f (target <= 5)\n",
                text.size(), result->size(), peak,
                static_cast<double>(peak) / static_cast<double>(text.size()));
    return 0;
}
