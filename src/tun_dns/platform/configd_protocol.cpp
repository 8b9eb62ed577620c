#include "tun_dns/platform/configd_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unix_socket.hpp"

namespace tun_dns {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

common::Result<void> write_configd_frame(int fd, const nlohmann::json& message) {
    std::string body;
    try {
        body = message.dump();
    } catch (const nlohmann::json::exception&) {
        return common::fail("invalid configd frame");
    }
    if (body.empty() || body.size() > kConfigdMaxFrame) return common::fail("invalid configd frame");
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::array<char, 4> header = {
        static_cast<char>((length >> 24) & 0xff), static_cast<char>((length >> 16) & 0xff),
        static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
    if (auto written = common::write_all(fd, header); !written) return written;
    return common::write_all(fd, body);
}

common::Result<std::uint32_t> decode_configd_frame_length(std::string_view header) {
    if (header.size() != 4) return common::fail("invalid configd frame");
    std::uint32_t length = 0;
    for (const char c : header) length = (length << 8) | static_cast<unsigned char>(c);
    if (length == 0 || length > kConfigdMaxFrame) return common::fail("invalid configd frame");
    return length;
}

common::Result<nlohmann::json> decode_configd_frame_body(std::string_view body) {
    if (body.empty() || body.size() > kConfigdMaxFrame || body.find('\0') != std::string_view::npos) {
        return common::fail("invalid configd frame");
    }
    auto message = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return common::fail("invalid configd frame");
    return message;
}

common::Result<nlohmann::json> read_configd_frame(int fd) {
    std::array<char, 4> header{};
    if (auto got = common::read_exact(fd, header); !got) return common::fail(got.error());
    const auto length = decode_configd_frame_length(std::string_view(header.data(), header.size()));
    if (!length) return common::fail(length.error());
    std::string body(*length, '\0');
    if (auto got = common::read_exact(fd, body); !got) return common::fail(got.error());
    return decode_configd_frame_body(body);
}

std::optional<std::string> plist_to_wire(PlistRef value) {
    if (value == nullptr) return std::nullopt;
    auto bytes = plist_encode_binary(value);
    if (!bytes) return std::nullopt;
    std::string hex;
    hex.reserve(bytes->size() * 2);
    for (unsigned char byte : *bytes) {
        hex.push_back(kHexDigits[byte >> 4]);
        hex.push_back(kHexDigits[byte & 0x0f]);
    }
    return hex;
}

Owned plist_from_wire(std::string_view hex) {
    if (hex.empty() || hex.size() % 2 != 0) return Owned{};
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return Owned{};
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return plist_parse(bytes);
}

Owned wire_value_of(const nlohmann::json& response) {
    const auto found = response.find("value");
    if (found == response.end() || !found->is_string()) return Owned{};
    return plist_from_wire(found->get_ref<const std::string&>());
}

bool is_configd_notice(const nlohmann::json& frame) { return frame.is_object() && frame.contains("notice"); }

std::optional<std::vector<std::string>> configd_notice_keys(const nlohmann::json& frame) {
    if (!is_configd_notice(frame)) return std::nullopt;
    const auto keys = frame.find("keys");
    if (keys == frame.end() || !keys->is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& key : *keys) {
        if (!key.is_string()) return std::nullopt;
        names.push_back(key.get<std::string>());
    }
    return names;
}

nlohmann::json configd_notice(const std::vector<std::string>& keys) {
    return nlohmann::json{{"notice", "changed"}, {"keys", keys}};
}

common::Result<int> connect_configd(std::string_view socket_path) {
    auto fd = common::connect_unix(socket_path);
    if (!fd) return common::fail(common::os_failure("connect configd", fd.error()));
    return fd->release();
}

common::Result<nlohmann::json> configd_call(int fd, const nlohmann::json& request) {
    if (auto sent = write_configd_frame(fd, request); !sent) return common::fail(sent.error());
    return read_configd_frame(fd);
}

}  // namespace tun_dns
