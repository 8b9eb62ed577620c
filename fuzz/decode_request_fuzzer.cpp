// decode_request: the body of a frame from any local client, before its sender is trusted.
//
// Property: a decoded request re-encodes (encode_request, what the client sends) to a body
// that decodes to an equal request, so what the service acts on is exactly what a client of
// ours could have meant.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A frame body is at most kMaxMessageSize bytes; one more covers the refusal at the edge.
    if (size > tun_service_shared::kMaxMessageSize + 1) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const auto request = tun_service_shared::decode_request(body);
    if (!request) return 0;
    const std::string encoded = tun_service_shared::encode_request(*request);
    const auto again = tun_service_shared::decode_request(encoded);
    FUZZ_CHECK(again.has_value(), "a decoded request re-encodes to a body that is refused");
    FUZZ_CHECK(*again == *request, "a decoded request re-encodes to another request");
    return 0;
}
