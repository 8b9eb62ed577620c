#include "tun_service/intake/start_reply_fit.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "tun_service_shared/protocol/protocol.hpp"

namespace tun_service {

std::size_t reply_string_size(std::string_view body) {
    std::size_t size = 2;
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            size += 2;
        } else if (byte < 0x20) {
            size += 6;  // \u00xx
        } else {
            size += 1;
        }
    }
    return size;
}

bool start_reply_fits(std::string_view body) {
    // The reply around an empty body, less that body's two quotes.
    static const std::size_t envelope =
        tun_service_shared::encode_reply(
            tun_service_shared::success_reply(std::numeric_limits<std::uint32_t>::max(), std::string()))
            .size() -
        2;
    return envelope + reply_string_size(body) <= tun_service_shared::kMaxMessageSize;
}

}  // namespace tun_service
