// load_yaml: any text, on the ordinary heap (no arena in scope, so ASan sees every block the
// loader allocates on its own).
//
// Property: JSON is YAML, so a JSON text loads to the value nlohmann reads, except where the
// two legitimately part:
// - a repeated key, which JSON readers take (last wins) and YAML forbids (refused);
// - a number nlohmann cannot hold exactly (an integer beyond 64 bits becomes a float, an
//   overflowing float infinity), which the loader refuses rather than change;
// - nesting deeper than kMaxYamlDepth, the loader's own bound;
// - a key whose written form may pass kMaxWrittenKeyCharacters (each character can take up to
//   six when escaped, so any key over a sixth of the bound is left out), which the loader
//   refuses because the proxy core could not read it back;
// - a string at the root with a tab before it on its line ("\t\"x\""): valid YAML, which the
//   parser refuses; no configuration has a string at its root.
// Everything else JSON allows, including escapes, raw control-free Unicode and any white space
// between tokens, must load.
//
// Parsing in parts is fuzzed too: cut wherever the cut finder allows, the parts' events are
// the whole's, and the parts written each on their own write the whole's JSON.
//
// The parse child's hand-over is fuzzed on the same input from both ends: the loader's
// streamed form (the child's answer) agrees with the built one, and a value the loader
// accepts, written whole or streamed, reads back equal through read_parsed_config; and
// the input itself, taken as a child's answer, is either refused or a value every check of
// the intake can run on (a lying child can make a request fail, nothing more).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json_dom.hpp"
#include "fuzz_check.hpp"
#include "json_shape.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/parsed_config.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_event_relay.hpp"
#include "tun_service_shared/config/yaml_events.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"
#include "tun_service_shared/config/yaml_parser_guards.hpp"
#include "tun_service_shared/config/yaml_parts_json.hpp"
#include "tun_service_shared/config/yaml_text_check.hpp"

namespace {

bool root_string_after_tab(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '"') return false;
    const std::size_t line_start = text.find_last_of("\r\n", first);
    const std::size_t from = line_start == std::string_view::npos ? 0 : line_start + 1;
    return text.substr(from, first - from).find('\t') != std::string_view::npos;
}

// libfyaml refuses a text whose last line, after the document, holds a tab and no line break
// ("{}\n\t"): a clean refusal, and no configuration ends so.
bool ends_in_unterminated_tab_line(std::string_view text) {
    const std::size_t last_break = text.find_last_of("\r\n");
    if (last_break == std::string_view::npos) return false;
    const std::string_view last_line = text.substr(last_break + 1);
    return last_line.find('\t') != std::string_view::npos &&
           last_line.find_first_not_of(" \t") == std::string_view::npos;
}

// Whether a run of events reached the stream's end unfailed, and the events as texts.
template <class Source>
std::pair<bool, std::vector<std::string>> run_events(Source& source) {
    std::vector<std::string> events;
    for (;;) {
        const auto event = source.next();
        if (!event) return {false, events};
        events.push_back(std::to_string(static_cast<int>(event->kind)) + (event->plain ? "p" : "") +
                         (event->quoted ? "q" : "") + "[" + std::string(event->text) + "|" +
                         std::string(event->tag) + "|" + std::string(event->anchor) + "]");
        if (event->kind == tun_service_shared::YamlEventKind::stream_end) return {!source.stream_failed(), events};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The loader has no size limit of its own; its only caller with outside text, the intake,
    // stops at kMaxConfigSize, so the range that matters is that and one byte past it.
    if (size > tun_service_shared::kMaxConfigSize + 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto loaded = tun_service_shared::load_yaml(text);
    // Where the text may be cut into parts: only for texts that pass the checks before the
    // parser and hold no NEL, U+2028 or U+2029, as the loader cuts no other.
    std::vector<tun_service_shared::TextCut> places;
    const bool cuttable = tun_service_shared::check_yaml_text(text).acceptable &&
                          !tun_service_shared::holds_unicode_line_break(text) &&
                          tun_service_shared::flow_nesting_within(text, tun_service_shared::kMaxYamlDepth, &places) &&
                          !places.empty() && tun_service_shared::parser_input_guarded(text);
    {
        tun_service_shared::ConfigArena arena;
        const tun_service_shared::ArenaScope scope(arena);
        auto value = tun_service_shared::load_config_value(text);
        std::string streamed;
        const auto stream = tun_service_shared::stream_config_json(text, [&](std::string_view piece) {
            streamed.append(piece);
            return true;
        });
        FUZZ_CHECK(stream.has_value() == value.has_value(), "the streamed and the built load part");
        if (value) {
            const auto written = tun_service_shared::write_compact_json(*value);
            FUZZ_CHECK(written.has_value(), "a loaded value cannot be written for the hand-over");
            const auto read = tun_service_shared::read_parsed_config(*written);
            FUZZ_CHECK(read.has_value(), "a written value is refused by the hand-over");
            FUZZ_CHECK(*read == *value, "a written value reads back as another value");
            // As the daemon reads the child's answer: in pieces, here of a size the input picks.
            common::TextInPieces pieces(streamed, 1 + size % 61);
            const auto read_streamed = tun_service_shared::read_parsed_config(pieces);
            FUZZ_CHECK(read_streamed.has_value(), "a streamed value is refused by the hand-over");
            FUZZ_CHECK(*read_streamed == *value, "a streamed value reads back as another value");
        }
        if (auto answer = tun_service_shared::read_parsed_config(text)) {
            (void)tun_service_shared::validate_config(*answer);
        }
        // Written part by part, as the loader writes a large text that refers nowhere (a text
        // this small is streamed whole): the whole's JSON, or a refusal when it is refused.
        if (cuttable && !text.starts_with("\xEF\xBB\xBF") && !tun_service_shared::may_refer_across_parts(text)) {
            std::string in_parts;
            const auto result = tun_service_shared::write_json_in_parts(
                text, places, 2, tun_service_shared::check_yaml_text(text).has_quoted_only,
                [&](std::string_view piece) {
                    in_parts.append(piece);
                    return true;
                });
            FUZZ_CHECK(result != tun_service_shared::PartsWritten::no_threads, "no thread for the parts");
            FUZZ_CHECK((result == tun_service_shared::PartsWritten::written) == stream.has_value(),
                       "the parts and the whole part on whether the text is accepted");
            FUZZ_CHECK(!stream || in_parts == streamed, "the parts write other JSON than the whole");
        }
    }

    // Cut at every place it may be cut, the text parses in parts to the events of the whole:
    // the same events when the whole parses, a failure when it does not.
    if (cuttable) {
        tun_service_shared::YamlEventReader reader(text);
        const auto whole = run_events(reader);
        const auto relay = tun_service_shared::YamlEventRelay::start(text, places, 2);
        FUZZ_CHECK(relay != nullptr, "no relay could be started");
        const auto parts = run_events(*relay);
        FUZZ_CHECK(parts.first == whole.first, "the parts and the whole part on whether the text parses");
        FUZZ_CHECK(!whole.first || parts.second == whole.second, "the parts give other events than the whole");
    }

    const auto shape = fuzz::read_json_shape(text);
    if (!shape || shape->repeated_key || shape->inexact_number ||
        shape->depth > tun_service_shared::kMaxYamlDepth ||
        shape->longest_key > tun_service_shared::kMaxWrittenKeyCharacters / 6 ||
        root_string_after_tab(text) || ends_in_unterminated_tab_line(text)) {
        return 0;
    }
    const auto expected = nlohmann::json::parse(text);
    FUZZ_CHECK(loaded.has_value(), "a JSON text is refused by load_yaml");
    FUZZ_CHECK(*loaded == expected, "a JSON text loads to another value than nlohmann reads");
    return 0;
}
