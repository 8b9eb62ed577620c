// The bound on a key's written length counts each character as the writer spells it: the
// characters a YAML reader may refuse or change raw are written as six-character escapes, so
// they take six of the room, not the one or the few bytes they are in UTF-8.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::kMaxWrittenKeyCharacters;

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

TEST(WrittenKeyBound, EscapedCharactersCountAsTheirWrittenLength) {
    struct Special {
        const char* name;
        std::string raw;          // the character in UTF-8
        std::string yaml_escape;  // how a double-quoted YAML key spells it
    };
    const Special specials[] = {
        {"line separator", "\xE2\x80\xA8", "\\L"},
        {"next line", "\xC2\x85", "\\N"},
        {"byte-order mark", "\xEF\xBB\xBF", "\\uFEFF"},
        {"paragraph separator", "\xE2\x80\xA9", "\\P"},
        {"C1 control", "\xC2\x9F", "\\x9F"},
    };
    // The quotes take two, the escape six; the rest is ASCII.
    constexpr std::size_t kFillAtLimit = kMaxWrittenKeyCharacters - 2 - 6;
    for (const Special& special : specials) {
        for (const std::size_t fill : {kFillAtLimit, kFillAtLimit + 1}) {
            const bool at_limit = fill == kFillAtLimit;
            SCOPED_TRACE(std::string(special.name) + (at_limit ? ", at the limit" : ", one over"));
            const std::string key = special.raw + std::string(fill, 'k');
            // The writer agrees: it spells the key in exactly this many characters.
            const auto written = tun_service_shared::write_compact_json(nlohmann::json(key));
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(code_points(*written), kMaxWrittenKeyCharacters + (at_limit ? 0 : 1));

            EXPECT_EQ(tun_service_shared::fits_written_key(key), at_limit);
            const std::string yaml = "\"" + special.yaml_escape + std::string(fill, 'k') + "\": 1\n";
            EXPECT_EQ(tun_service_shared::load_yaml(yaml).has_value(), at_limit);
        }
    }
}

}  // namespace
