// The YAML text as the loader sees it: libfyaml's events (YAML 1.2 unless the document names
// another version), each reduced to what the loader reads of it.
//
// The parser's own diagnostics are never shown or printed, and its error display is never run
// (see YamlEventReader). The reader trusts the text to have passed the loader's checks that
// must come before the parser (yaml_text_check.hpp, yaml_flow_depth.hpp, yaml_parser_guards.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tun_service_shared {

enum class YamlEventKind : std::uint8_t {
    none,  // an event of no kind, which means nothing to the loader
    stream_start,
    stream_end,
    document_start,
    document_end,
    scalar,
    alias,
    mapping_start,
    mapping_end,
    sequence_start,
    sequence_end,
};

// One event. Its texts are valid until the next event is asked for.
struct YamlEvent {
    YamlEventKind kind = YamlEventKind::stream_start;
    bool plain = false;   // a scalar in the plain style
    bool quoted = false;  // a scalar in the single- or double-quoted style
    std::string_view text;    // a scalar's value, or the anchor an alias names
    std::string_view tag;     // as written, empty when none
    std::string_view anchor;  // empty when none
};

// Reads the events of one text in order. A plain scalar on one line is a view of the input
// itself; other texts may point into the parser's memory or the reader's own.
class YamlEventReader {
public:
    explicit YamlEventReader(std::string_view input);
    ~YamlEventReader();
    YamlEventReader(const YamlEventReader&) = delete;
    YamlEventReader& operator=(const YamlEventReader&) = delete;

    // False when the parser could not be set up; next() then gives nothing.
    bool ready() const;

    // The next event, or nothing when the parser fails (a malformed text). After stream_end,
    // stream_failed() tells whether the parser found the stream at fault after all.
    std::optional<YamlEvent> next();
    bool stream_failed() const;

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    std::string_view input_;
    std::string scratch_;  // a single-quoted scalar decoded by the reader itself
};

}  // namespace tun_service_shared
