#include "tun_service_shared/config/yaml_loader.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/yaml_event_relay.hpp"
#include "tun_service_shared/config/yaml_events.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_parser_guards.hpp"
#include "tun_service_shared/config/yaml_parts_json.hpp"
#include "tun_service_shared/config/yaml_text_check.hpp"
#include "tun_service_shared/config/yaml_tree_builder.hpp"

namespace tun_service_shared {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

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

// The checks that come before the parser. `text` loses the one byte-order mark the stream
// may open with; nothing when the text is refused. With `cuts`, where the text may be cut
// for parsing in parts is listed too (yaml_cuts.hpp).
std::optional<YamlTextCheck> checked_before_parsing(std::string_view& text, std::vector<TextCut>* cuts) {
    // One byte-order mark may open the stream. The parser would skip a second one as
    // well; two in a row are an editor's fault rather than text, so they are refused.
    if (text.starts_with(kUtf8ByteOrderMark)) text.remove_prefix(kUtf8ByteOrderMark.size());
    if (text.starts_with(kUtf8ByteOrderMark)) return std::nullopt;
    const YamlTextCheck characters = check_yaml_text(text);
    if (!characters.acceptable) return std::nullopt;
    // Before the parser reads ahead through a deep flow collection (see yaml_flow_depth.hpp).
    if (!flow_nesting_within(text, kMaxYamlDepth, cuts)) return std::nullopt;
    // Before the parser computes a number past its int (yaml_parser_guards.hpp).
    if (!parser_input_guarded(text)) return std::nullopt;
    return characters;
}

// Hands every event of `source` (a YamlEventReader or a YamlEventRelay) to `builder`;
// `after_event` runs after each one and may stop the load. False on any refusal.
template <class Source>
bool feed(Source& source, YamlTreeBuilder& builder, const std::function<bool()>& after_event) {
    for (;;) {
        const auto event = source.next();
        if (!event || !builder.handle(*event)) return false;
        if (after_event && !after_event()) return false;
        if (event->kind == YamlEventKind::stream_end) return !source.stream_failed();
    }
}

// A text of at least kCutFrom bytes is parsed in kParts parts of about the same size, where
// it may be cut, by as many threads as there are processors up to kMostThreads: below that
// size threads cost more than they save. More parts than threads even out parts that cost
// more to parse than their size says.
constexpr std::size_t kCutFrom = 1024 * 1024;
// Below this size the parser is not worth a thread of its own: there is little to overlap.
constexpr std::size_t kRelayFrom = 256 * 1024;
constexpr std::size_t kParts = 16;
constexpr std::size_t kMostThreads = 4;

std::size_t threads_for(std::size_t size) {
    if (size < kCutFrom) return 1;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostThreads);
}

// The places to cut a text of `size` bytes at, chosen from those it may be cut at (in order):
// the first at or after each kParts-th of the text. A part that starts inside a root entry's
// collection must end inside it or where it ends, so the depth-1 place that follows a chosen
// depth-2 one is chosen too.
std::vector<TextCut> cuts_for(std::size_t size, const std::vector<TextCut>& places) {
    std::vector<bool> chosen(places.size(), false);
    std::size_t at = 0;
    for (std::size_t part = 1; part < kParts && at < places.size(); ++part) {
        const std::size_t target = size / kParts * part;
        while (at < places.size() && places[at].offset < target) ++at;
        if (at == places.size()) break;
        chosen[at] = true;
        if (places[at].depth == 2) {
            std::size_t closing = at + 1;
            while (closing < places.size() && places[closing].depth == 2) ++closing;
            if (closing < places.size()) chosen[closing] = true;
        }
        ++at;
    }
    std::vector<TextCut> cuts;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (chosen[i]) cuts.push_back(places[i]);
    }
    return cuts;
}

// What the checks before the parser found, and how the text is to be parsed.
struct ParsePlan {
    std::string_view text;  // without the byte-order mark it may open with
    bool check_unquoted = false;
    std::size_t threads = 1;
    std::vector<TextCut> cuts;  // where to cut it into parts, when there are threads for them
};

// Runs the checks before the parser; nothing when the text is refused. With `relay`, a large
// text is planned for parsing on threads of the parser's own, in parts at once.
std::optional<ParsePlan> plan_parse(std::string_view text, bool relay) {
    ParsePlan plan;
    std::vector<TextCut> places;
    // The parser takes NEL, U+2028 and U+2029 for line breaks in places the cuts do not
    // reckon with, so a text holding one is parsed whole.
    plan.threads = relay && !holds_unicode_line_break(text) ? threads_for(text.size()) : 1;
    const auto characters = checked_before_parsing(text, plan.threads > 1 ? &places : nullptr);
    if (!characters) return std::nullopt;
    plan.text = text;
    plan.check_unquoted = characters->has_quoted_only;
    if (plan.threads > 1) plan.cuts = cuts_for(text.size(), places);
    return plan;
}

// Runs the parser over the planned text into `builder`, on threads of its own (yaml_event_
// relay.hpp) with `relay` where they can be had.
bool parse_into(const ParsePlan& plan, YamlTreeBuilder& builder, const std::function<bool()>& after_event,
                bool relay) {
    if (plan.check_unquoted) builder.check_unquoted_scalars();
    if (relay && plan.text.size() >= kRelayFrom) {
        if (const auto relayed = YamlEventRelay::start(plan.text, plan.cuts, plan.threads)) {
            return feed(*relayed, builder, after_event);
        }
    }
    YamlEventReader reader(plan.text);
    if (!reader.ready()) return false;
    return feed(reader, builder, after_event);
}

}  // namespace

common::Result<ConfigValue> load_config_value(std::string_view text) {
    try {
        const auto plan = plan_parse(text, false);
        YamlTreeBuilder builder;
        if (!plan || !parse_into(*plan, builder, {}, false)) return common::fail(std::string(kInvalidYamlMessage));
        return builder.take_root();
    } catch (const std::exception&) {
        return common::fail(std::string(kInvalidYamlMessage));
    }
}

common::Result<void> stream_config_json(std::string_view text, const JsonPieceSink& write) {
    try {
        const auto plan = plan_parse(text, true);
        if (!plan) return common::fail(std::string(kInvalidYamlMessage));
        // Parts that cannot refer to one another are each written on their own thread too.
        if (!plan->cuts.empty() && !may_refer_across_parts(plan->text)) {
            switch (write_json_in_parts(plan->text, plan->cuts, plan->threads, plan->check_unquoted, write)) {
                case PartsWritten::written:
                    return {};
                case PartsWritten::refused:
                    return common::fail(std::string(kInvalidYamlMessage));
                case PartsWritten::no_threads:
                    break;
            }
        }
        JsonPieceWriter stream(2 * kStreamPiece);
        YamlTreeBuilder builder(&stream);
        const auto hand_on = [&](std::size_t at_least) {
            if (stream.written().size() < at_least) return true;
            if (!write(stream.written())) return false;
            stream.clear();
            return true;
        };
        // The parser reads on while the events before are written and handed on.
        if (!parse_into(*plan, builder, [&] { return hand_on(kStreamPiece); }, true) || !builder.finish_stream() ||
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
