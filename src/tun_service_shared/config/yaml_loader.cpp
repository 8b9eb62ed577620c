#include "tun_service_shared/config/yaml_loader.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_parser_guards.hpp"
#include "tun_service_shared/config/yaml_scalar.hpp"
#include "tun_service_shared/config/yaml_single_quoted.hpp"
#include "tun_service_shared/config/yaml_text_check.hpp"

namespace tun_service_shared {
namespace {

using Json = ConfigValue;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";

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

// A finished node that is remembered under its anchor.
struct Anchored {
    Json value;
    std::size_t weight = 0;
    std::size_t height = 0;
    std::optional<std::string> scalar_text;  // set for scalars, so an alias can be a key
};

// One key and value of a mapping that is still open.
struct Member {
    explicit Member(std::string_view text) : key(text) {}

    ConfigString key;
    Json value;
};

// A collection whose end event has not come yet. Its entries wait in the builder's shared
// lists from index `first` on, so each collection is built in one go at its end, at its
// final size. A streamed one is written out as it goes instead: only its keys wait (from
// `first` on in the streamed key list), to be checked at its end.
struct Frame {
    std::size_t first = 0;
    bool streamed = false;
    bool written_any = false;  // streamed: an entry is written, so the next one needs a ","
    std::string anchor;
    bool mapping = false;
    // Mapping state: a key has been read and waits for its value.
    bool has_key = false;
    bool key_is_merge = false;
    bool merge_seen = false;
    std::vector<Json> merges;
    std::size_t weight = 1;
    std::size_t height = 1;
};

// Builds the value, or with a `stream` writes it out as compact JSON while the events come:
// every collection is then written as it goes except those an anchor or a merge key needs
// whole (an anchored one, a merge value, and all inside them), which are built as without a
// stream and written when they are complete.
class TreeBuilder {
public:
    explicit TreeBuilder(std::string_view input, JsonPieceWriter* stream = nullptr)
        : input_(input), stream_(stream) {}

    // False when the event makes the text unacceptable.
    bool handle(const fy_event& event) {
        switch (event.type) {
            case FYET_STREAM_START:
            case FYET_STREAM_END:
            case FYET_DOCUMENT_END:
            case FYET_NONE:
                return true;
            case FYET_DOCUMENT_START:
                return ++documents_ == 1;
            case FYET_SCALAR:
                return scalar(event.scalar);
            case FYET_ALIAS:
                return alias(text_of(event.alias.anchor));
            case FYET_MAPPING_START:
                return start(true, text_of(event.mapping_start.anchor),
                             text_of(event.mapping_start.tag));
            case FYET_SEQUENCE_START:
                return start(false, text_of(event.sequence_start.anchor),
                             text_of(event.sequence_start.tag));
            case FYET_MAPPING_END:
            case FYET_SEQUENCE_END:
                return end();
        }
        return false;
    }

    // Set when the text holds characters that only quoted scalars may carry.
    void check_unquoted_scalars() { check_unquoted_ = true; }

    Json take_root() { return std::move(root_); }

    // The text without the byte-order mark the loader drops, which the parser's marks count from.
    void set_input(std::string_view input) { input_ = input; }

    // With a stream, once the stream has ended: writes the document if it was not streamed
    // (a scalar, an anchored collection, or nothing, which is null).
    bool finish_stream() { return root_streamed_ || stream_->value(root_); }

private:
    bool awaiting_key() const {
        return !stack_.empty() && stack_.back().mapping && !stack_.back().has_key;
    }

    bool set_key(std::string_view text, bool merge) {
        Frame& frame = stack_.back();
        if (!fits_written_key(text)) return false;
        if (merge) {
            if (frame.merge_seen) return false;
            frame.merge_seen = true;
        }
        if (!merge) {
            if (frame.streamed) {
                streamed_keys_.emplace_back(text);
                separate(frame);
                if (!stream_->string(text)) return false;
                stream_->punctuation(':');
            } else {
                members_.emplace_back(text);
            }
        }
        frame.has_key = true;
        frame.key_is_merge = merge;
        frame.weight += 1 + text.size();
        return true;
    }

    bool scalar(const fy_event_scalar_data& data) {
        const fy_scalar_style style = fy_token_scalar_style(data.value);
        const std::string_view text = scalar_value_text(data.value, style, input_, scratch_);
        const std::string_view tag = text_of(data.tag);
        const bool plain = style == FYSS_PLAIN;
        if (check_unquoted_ && style != FYSS_SINGLE_QUOTED && style != FYSS_DOUBLE_QUOTED &&
            has_quoted_only_character(text)) {
            return false;
        }
        const std::string_view anchor = text_of(data.anchor);
        if (awaiting_key()) {
            // A key is its text as written; its tag must still fit, and an anchored key can
            // later stand as a value too.
            if (tag.empty() && anchor.empty()) return set_key(text, plain && text == "<<");
            const auto value = resolve_scalar(text, plain, tag);
            if (!value || !set_key(text, false)) return false;
            return remember(anchor, *value, 1 + text.size(), 1, text);
        }
        auto value = resolve_scalar(text, plain, tag);
        if (!value) return false;
        if (!remember(anchor, *value, 1 + text.size(), 1, text)) return false;
        return deliver(std::move(*value), 1 + text.size(), 1);
    }

    bool alias(std::string_view name) {
        const auto found = anchors_.find(std::string(name));
        if (found == anchors_.end()) return false;
        const Anchored& anchored = found->second;
        if (awaiting_key()) {
            if (!anchored.scalar_text) return false;
            // A key is a copy of the text like any aliased value, so it spends the same
            // budget; otherwise one long anchored text could be repeated as keys unbounded.
            if (!spend(1 + anchored.scalar_text->size())) return false;
            return set_key(*anchored.scalar_text, false);
        }
        if (stack_.size() + anchored.height > kMaxYamlDepth) return false;
        if (!spend(anchored.weight)) return false;
        return deliver(Json(anchored.value), anchored.weight, anchored.height);
    }

    bool start(bool mapping, std::string_view anchor, std::string_view tag) {
        if (awaiting_key()) return false;  // a collection cannot be a key
        if (!tag.empty() && tag != (mapping ? kTagMap : kTagSeq)) return false;
        if (stack_.size() + 1 > kMaxYamlDepth) return false;
        Frame frame;
        frame.mapping = mapping;
        frame.streamed = anchor.empty() && (stack_.empty() ? stream_ != nullptr : takes_streamed(stack_.back()));
        if (frame.streamed) {
            if (!stack_.empty() && !stack_.back().mapping) separate(stack_.back());
            stream_->punctuation(mapping ? '{' : '[');
            frame.first = streamed_keys_.size();
        } else {
            frame.first = mapping ? members_.size() : items_.size();
        }
        frame.anchor.assign(anchor);
        stack_.push_back(std::move(frame));
        return true;
    }

    // A merge value is built whole, since the mapping's explicit keys decide what of it counts.
    static bool takes_streamed(const Frame& parent) {
        return parent.streamed && !(parent.mapping && parent.key_is_merge);
    }

    // Before the next entry of a streamed collection.
    void separate(Frame& frame) {
        if (frame.written_any) stream_->punctuation(',');
        frame.written_any = true;
    }

    // A streamed collection's end: a mapping's keys are checked as build_mapping checks
    // them, and its merged members that no explicit key overrides are written.
    bool end_streamed(Frame& frame) {
        if (frame.mapping && !finish_streamed_mapping(frame)) return false;
        stream_->punctuation(frame.mapping ? '}' : ']');
        if (stack_.empty()) {
            root_streamed_ = true;
        } else if (stack_.back().mapping) {
            stack_.back().has_key = false;
        }
        return true;
    }

    bool finish_streamed_mapping(Frame& frame) {
        if (frame.has_key) return false;
        const auto first = streamed_keys_.begin() + static_cast<std::ptrdiff_t>(frame.first);
        key_order_.assign(first, streamed_keys_.end());
        std::sort(key_order_.begin(), key_order_.end());
        if (std::adjacent_find(key_order_.begin(), key_order_.end()) != key_order_.end()) return false;
        // Explicit keys win; of the merged mappings the earlier one wins.
        std::vector<std::string_view> merged;
        for (const Json& source : frame.merges) {
            for (const auto& [key, member] : source.get_ref<const Json::object_t&>()) {
                const std::string_view name(key);
                if (std::binary_search(key_order_.begin(), key_order_.end(), name) ||
                    std::find(merged.begin(), merged.end(), name) != merged.end()) {
                    continue;
                }
                merged.push_back(name);
                separate(frame);
                if (!stream_->string(name)) return false;
                stream_->punctuation(':');
                if (!stream_->value(member)) return false;
            }
        }
        streamed_keys_.erase(first, streamed_keys_.end());
        return true;
    }

    bool end() {
        if (stack_.empty()) return false;
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.streamed) return end_streamed(frame);
        std::optional<Json> value = frame.mapping ? build_mapping(frame) : build_sequence(frame);
        if (!value) return false;
        if (!frame.anchor.empty() &&
            !remember(frame.anchor, *value, frame.weight, frame.height, std::nullopt)) {
            return false;
        }
        return deliver(std::move(*value), frame.weight, frame.height);
    }

    // The mapping's explicit members, sorted once and added in order (each insert lands at
    // the end, without a search), then the merged ones. Nothing when a key repeats.
    std::optional<Json> build_mapping(Frame& frame) {
        if (frame.has_key) return std::nullopt;
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.first);
        // Pointers are sorted rather than the members themselves, whose moves cost more.
        order_.clear();
        for (auto member = first; member != members_.end(); ++member) order_.push_back(&*member);
        const auto key_of = [](const Member* member) { return std::string_view(member->key); };
        // The keys of one mapping mostly differ in their first byte, which settles the order
        // without a call to compare the rest.
        const auto before = [&](const Member* a, const Member* b) {
            const std::string_view left = key_of(a);
            const std::string_view right = key_of(b);
            if (!left.empty() && !right.empty() && left[0] != right[0]) {
                return static_cast<unsigned char>(left[0]) < static_cast<unsigned char>(right[0]);
            }
            return left < right;
        };
        std::sort(order_.begin(), order_.end(), before);
        const auto repeated = std::adjacent_find(
            order_.begin(), order_.end(),
            [&](const Member* a, const Member* b) { return key_of(a) == key_of(b); });
        if (repeated != order_.end()) return std::nullopt;
        Json mapping = Json::object();
        auto& members = mapping.get_ref<Json::object_t&>();
        for (Member* member : order_) {
            members.emplace_hint(members.end(), std::move(member->key), std::move(member->value));
        }
        members_.erase(first, members_.end());
        // Explicit keys are already in place and emplace never overwrites, so they win; of
        // the merged mappings the earlier one wins.
        for (Json& source : frame.merges) {
            for (auto& [key, member] : source.get_ref<Json::object_t&>()) {
                members.emplace(key, std::move(member));
            }
        }
        return mapping;
    }

    std::optional<Json> build_sequence(const Frame& frame) {
        const auto first = items_.begin() + static_cast<std::ptrdiff_t>(frame.first);
        Json sequence = Json::array();
        sequence.get_ref<Json::array_t&>().assign(std::make_move_iterator(first),
                                                  std::make_move_iterator(items_.end()));
        items_.erase(first, items_.end());
        return sequence;
    }

    // Keeps a copy of a finished node under its anchor; the copy counts as expansion.
    bool remember(std::string_view anchor, const Json& value, std::size_t weight,
                  std::size_t height, std::optional<std::string_view> scalar_text) {
        if (anchor.empty()) return true;
        if (!spend(weight)) return false;
        Anchored anchored;
        anchored.value = value;
        anchored.weight = weight;
        anchored.height = height;
        if (scalar_text) anchored.scalar_text.emplace(*scalar_text);
        anchors_.insert_or_assign(std::string(anchor), std::move(anchored));
        return true;
    }

    bool spend(std::size_t weight) {
        expansion_ += weight;
        return expansion_ <= kMaxAliasExpansion;
    }

    // Hands a finished node to the collection it belongs to, or makes it the document.
    bool deliver(Json&& value, std::size_t weight, std::size_t height) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Frame& parent = stack_.back();
        parent.weight += weight;
        parent.height = std::max(parent.height, height + 1);
        if (!parent.mapping) {
            if (parent.streamed) {
                separate(parent);
                return stream_->value(value);
            }
            items_.push_back(std::move(value));
            return true;
        }
        parent.has_key = false;
        if (parent.key_is_merge) return add_merge(parent, std::move(value));
        if (parent.streamed) return stream_->value(value);
        // The open mapping's key is the last member: members of nested collections have
        // been taken out when those ended.
        // A swap, as the library's assignment would go through one more temporary value.
        members_.back().value.swap(value);
        return true;
    }

    static bool add_merge(Frame& frame, Json&& value) {
        if (value.is_object()) {
            frame.merges.push_back(std::move(value));
            return true;
        }
        if (!value.is_array()) return false;
        for (Json& element : value.get_ref<Json::array_t&>()) {
            if (!element.is_object()) return false;
            frame.merges.push_back(std::move(element));
        }
        return true;
    }

    std::vector<Frame> stack_;
    std::vector<Json> items_;        // entries of open sequences, innermost last
    std::vector<Member> members_;    // members of open mappings, innermost last
    std::vector<Member*> order_;     // the ending mapping's members in key order
    std::vector<ConfigString> streamed_keys_;  // keys of open streamed mappings, innermost last
    std::vector<std::string_view> key_order_;  // the ending streamed mapping's keys, sorted
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t expansion_ = 0;
    std::string_view input_;
    std::string scratch_;  // a single-quoted scalar decoded by the loader itself
    int documents_ = 0;
    bool check_unquoted_ = false;
    JsonPieceWriter* stream_;
    bool root_streamed_ = false;
    Json root_;
};

// Diagnostics go nowhere: the loader reports every refusal with its one message. The
// diagnostic object collects the parser's errors instead of formatting them, because the
// library's error display has read past its buffers on malformed scalars; the collected
// errors (and the tokens they hold) are freed only by fy_diag_destroy, which is why the
// object is destroyed rather than unreferenced.
class Parser {
public:
    Parser() {
        fy_diag_cfg diag_cfg;
        fy_diag_cfg_default(&diag_cfg);
        diag_cfg.fp = nullptr;
        diag_cfg.output_fn = nullptr;
        diag_cfg.level = FYET_ERROR;
        diag_ = fy_diag_create(&diag_cfg);
        if (diag_ == nullptr) return;
        fy_diag_set_collect_errors(diag_, true);
        fy_parse_cfg cfg{};
        // YAML 1.2 unless the document says otherwise; never the JSON input mode, whatever
        // the text looks like; the parser's own nesting bound stays on as a backstop.
        cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                    FYPCF_JSON_NONE);
        cfg.diag = diag_;
        parser_ = fy_parser_create(&cfg);
    }
    ~Parser() {
        if (parser_ != nullptr) fy_parser_destroy(parser_);
        if (diag_ != nullptr) fy_diag_destroy(diag_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    fy_parser* get() { return parser_; }

private:
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
};

// One event, given back to the parser when it goes.
class Event {
public:
    Event(fy_parser* parser, fy_event* event) : parser_(parser), event_(event) {}
    ~Event() { fy_parser_event_free(parser_, event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    const fy_event* get() const { return event_; }

private:
    fy_parser* parser_;
    fy_event* event_;
};

// The same tree with the ordinary allocator, for callers outside the intake.
nlohmann::json plain_json(const ConfigValue& value) {
    switch (value.type()) {
        case ConfigValue::value_t::boolean: return value.get<bool>();
        case ConfigValue::value_t::number_unsigned: return value.get<std::uint64_t>();
        case ConfigValue::value_t::number_integer: return value.get<std::int64_t>();
        case ConfigValue::value_t::number_float: return value.get<double>();
        case ConfigValue::value_t::string: return std::string(string_view_of(value));
        case ConfigValue::value_t::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const ConfigValue& element : value) array.push_back(plain_json(element));
            return array;
        }
        case ConfigValue::value_t::object: {
            nlohmann::json object = nlohmann::json::object();
            auto& members = object.get_ref<nlohmann::json::object_t&>();
            for (const auto& [key, member] : value.get_ref<const ConfigValue::object_t&>()) {
                members.emplace_hint(members.end(), std::string(key), plain_json(member));
            }
            return object;
        }
        default: return nullptr;
    }
}

}  // namespace

namespace {

// Runs the loader's checks and the parser over `text`, handing every event to `builder`;
// `after_event` runs after each one and may stop the load. False on any refusal.
bool load_into(std::string_view text, TreeBuilder& builder, const std::function<bool()>& after_event) {
    // One byte-order mark may open the stream. The parser would skip a second one as
    // well; two in a row are an editor's fault rather than text, so they are refused.
    if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
    if (text.starts_with(kUtf8ByteOrderMark)) return false;
    const YamlTextCheck characters = check_yaml_text(text);
    if (!characters.acceptable) return false;
    // Before the parser reads ahead through a deep flow collection (see yaml_flow_depth.hpp).
    if (!flow_nesting_within(text, kMaxYamlDepth)) return false;
    // Before the parser computes a number past its int (yaml_parser_guards.hpp).
    if (!parser_input_guarded(text)) return false;
    Parser parser;
    if (parser.get() == nullptr || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
        return false;
    }
    builder.set_input(text);
    if (characters.has_quoted_only) builder.check_unquoted_scalars();
    bool ended = false;
    while (!ended) {
        // No event before the stream's end is the parser's way of saying it failed.
        const Event event(parser.get(), fy_parser_parse(parser.get()));
        if (event.get() == nullptr || !builder.handle(*event.get())) return false;
        ended = event.get()->type == FYET_STREAM_END;
        if (after_event && !after_event()) return false;
    }
    return !fy_parser_get_stream_error(parser.get());
}

}  // namespace

common::Result<ConfigValue> load_config_value(std::string_view text) {
    try {
        TreeBuilder builder(text);
        if (!load_into(text, builder, {})) return common::fail(std::string(kInvalidYamlMessage));
        return builder.take_root();
    } catch (const std::exception&) {
        return common::fail(std::string(kInvalidYamlMessage));
    }
}

common::Result<void> stream_config_json(std::string_view text, const JsonPieceSink& write) {
    try {
        JsonPieceWriter stream(2 * kStreamPiece);
        TreeBuilder builder(text, &stream);
        const auto hand_on = [&](std::size_t at_least) {
            if (stream.written().size() < at_least) return true;
            if (!write(stream.written())) return false;
            stream.clear();
            return true;
        };
        if (!load_into(text, builder, [&] { return hand_on(kStreamPiece); }) || !builder.finish_stream() ||
            !hand_on(1)) {
            return common::fail(std::string(kInvalidYamlMessage));
        }
        return {};
    } catch (const std::exception&) {
        return common::fail(std::string(kInvalidYamlMessage));
    }
}

common::Result<nlohmann::json> load_yaml(std::string_view text) {
    auto value = load_config_value(text);
    if (!value) return common::fail(value.error());
    try {
        return plain_json(*value);
    } catch (const std::exception&) {
        return common::fail(std::string(kInvalidYamlMessage));
    }
}

}  // namespace tun_service_shared
