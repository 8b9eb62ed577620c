#include "tun_service_shared/config/yaml_events.hpp"

#include <libfyaml.h>

#include <new>

#include "tun_service_shared/config/yaml_single_quoted.hpp"

namespace tun_service_shared {
namespace {

// The token's text, without a copy where the parser can point into the input; a missing
// token is the empty text.
std::string_view text_of(fy_token* token) {
    if (token == nullptr) return {};
    std::size_t length = 0;
    const char* text = fy_token_get_text(token, &length);
    if (text == nullptr) throw std::bad_alloc();
    return {text, length};
}

// The text of a scalar token. A plain scalar on one line is exactly the input between the
// token's marks (it has no escapes, and the scanner leaves out the spaces around it), so its
// text is a view of the input. The parser's own text of such a scalar is formatted into a
// fresh allocation whenever a line break follows it, which is the case of almost every
// value; everything else keeps the parser's text, which is a view where it can be.
//
// A single-quoted scalar with an escaped quote is decoded here into `scratch` (see
// yaml_single_quoted.hpp for why); the view is then valid until the next call.
std::string_view scalar_value_text(fy_token* token, fy_scalar_style style, std::string_view input,
                                   std::string& scratch) {
    if (style == FYSS_SINGLE_QUOTED) {
        const fy_mark* start = fy_token_start_mark(token);
        const fy_mark* end = fy_token_end_mark(token);
        if (start != nullptr && end != nullptr && start->input_pos <= end->input_pos &&
            end->input_pos <= input.size()) {
            const std::string_view inside = input.substr(start->input_pos, end->input_pos - start->input_pos);
            if (inside.find("''") != std::string_view::npos) {
                decode_single_quoted(inside, scratch);
                return scratch;
            }
        }
    }
    if (style == FYSS_PLAIN) {
        const fy_mark* start = fy_token_start_mark(token);
        const fy_mark* end = fy_token_end_mark(token);
        if (start != nullptr && end != nullptr && start->line == end->line &&
            start->input_pos <= end->input_pos && end->input_pos <= input.size()) {
            return input.substr(start->input_pos, end->input_pos - start->input_pos);
        }
    }
    return text_of(token);
}

}  // namespace

// Diagnostics go nowhere: the loader reports every refusal with its one message. The
// diagnostic object collects the parser's errors instead of formatting them, because the
// library's error display has read past its buffers on malformed scalars; the collected
// errors (and the tokens they hold) are freed only by fy_diag_destroy, which is why the
// object is destroyed rather than unreferenced.
struct YamlEventReader::Parser {
    Parser() {
        fy_diag_cfg diag_cfg;
        fy_diag_cfg_default(&diag_cfg);
        diag_cfg.fp = nullptr;
        diag_cfg.output_fn = nullptr;
        diag_cfg.level = FYET_ERROR;
        diag = fy_diag_create(&diag_cfg);
        if (diag == nullptr) return;
        fy_diag_set_collect_errors(diag, true);
        fy_parse_cfg cfg{};
        // YAML 1.2 unless the document says otherwise; never the JSON input mode, whatever
        // the text looks like; the parser's own nesting bound stays on as a backstop.
        cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                    FYPCF_JSON_NONE);
        cfg.diag = diag;
        parser = fy_parser_create(&cfg);
    }
    ~Parser() {
        release_event();
        if (parser != nullptr) fy_parser_destroy(parser);
        if (diag != nullptr) fy_diag_destroy(diag);
    }

    // The last event goes back to the parser before the next one is asked for.
    void release_event() {
        if (event != nullptr) fy_parser_event_free(parser, event);
        event = nullptr;
    }

    fy_diag* diag = nullptr;
    fy_parser* parser = nullptr;
    fy_event* event = nullptr;
    bool set = false;
};

YamlEventReader::YamlEventReader(std::string_view input) : parser_(std::make_unique<Parser>()), input_(input) {
    parser_->set = parser_->parser != nullptr &&
                   fy_parser_set_string(parser_->parser, input.data(), input.size()) == 0;
}

YamlEventReader::~YamlEventReader() = default;

bool YamlEventReader::ready() const { return parser_->set; }

bool YamlEventReader::stream_failed() const { return fy_parser_get_stream_error(parser_->parser); }

std::optional<YamlEvent> YamlEventReader::next() {
    if (!parser_->set) return std::nullopt;
    parser_->release_event();
    // No event before the stream's end is the parser's way of saying it failed.
    fy_event* event = fy_parser_parse(parser_->parser);
    if (event == nullptr) return std::nullopt;
    parser_->event = event;
    YamlEvent out;
    switch (event->type) {
        case FYET_NONE: out.kind = YamlEventKind::none; break;
        case FYET_STREAM_START: out.kind = YamlEventKind::stream_start; break;
        case FYET_STREAM_END: out.kind = YamlEventKind::stream_end; break;
        case FYET_DOCUMENT_START: out.kind = YamlEventKind::document_start; break;
        case FYET_DOCUMENT_END: out.kind = YamlEventKind::document_end; break;
        case FYET_MAPPING_END: out.kind = YamlEventKind::mapping_end; break;
        case FYET_SEQUENCE_END: out.kind = YamlEventKind::sequence_end; break;
        case FYET_MAPPING_START:
            out.kind = YamlEventKind::mapping_start;
            out.anchor = text_of(event->mapping_start.anchor);
            out.tag = text_of(event->mapping_start.tag);
            break;
        case FYET_SEQUENCE_START:
            out.kind = YamlEventKind::sequence_start;
            out.anchor = text_of(event->sequence_start.anchor);
            out.tag = text_of(event->sequence_start.tag);
            break;
        case FYET_ALIAS:
            out.kind = YamlEventKind::alias;
            out.text = text_of(event->alias.anchor);
            break;
        case FYET_SCALAR: {
            out.kind = YamlEventKind::scalar;
            const fy_scalar_style style = fy_token_scalar_style(event->scalar.value);
            out.plain = style == FYSS_PLAIN;
            out.quoted = style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED;
            out.text = scalar_value_text(event->scalar.value, style, input_, scratch_);
            out.anchor = text_of(event->scalar.anchor);
            out.tag = text_of(event->scalar.tag);
            break;
        }
    }
    return out;
}

}  // namespace tun_service_shared
