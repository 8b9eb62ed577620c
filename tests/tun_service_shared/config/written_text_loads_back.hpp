// The property every configuration the intake accepts must have: its written text, read by
// the service's own YAML loader, is the same value, with the same number kinds (the text
// written from what was loaded is the written text again), and it holds no character raw
// that a YAML reader refuses or changes. Reading the written text as YAML is what the proxy
// core does with it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/same_text.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace intake_test {

// True when `text` holds, raw, a character outside YAML's printable set (C0 controls, DEL,
// C1 controls, U+FFFE, U+FFFF), a byte-order mark, or a character a YAML 1.1 reader takes
// for a line break (NEL, U+2028, U+2029): none may reach the core's reader unescaped.
inline bool holds_raw_yaml_hazard(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t at) {
            return i + at < text.size() ? static_cast<unsigned char>(text[i + at]) : 0;
        };
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
        if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
        if (byte == 0xEF && next(1) == 0xBB && next(2) == 0xBF) return true;
        if (byte == 0xEF && next(1) == 0xBF && next(2) >= 0xBE) return true;
    }
    return false;
}

// Records a test failure naming `source` when the property does not hold for `written`.
inline void expect_written_text_loads_back(std::string_view source, const std::string& written) {
    EXPECT_FALSE(holds_raw_yaml_hazard(written)) << "source: " << source.substr(0, 200);
    const auto loaded = tun_service_shared::load_yaml(written);
    if (!loaded) {
        ADD_FAILURE() << "written text does not load back: " << loaded.error().message
                      << "\n  source: " << source.substr(0, 200) << "\n  written: "
                      << written.substr(0, 200);
        return;
    }
    const auto parsed = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
    EXPECT_EQ(*loaded, parsed) << "source: " << source.substr(0, 200);
    const auto rewritten = tun_service_shared::write_compact_json(*loaded);
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
    EXPECT_SAME_TEXT(*rewritten, written) << "source: " << source.substr(0, 200);
}

}  // namespace intake_test
