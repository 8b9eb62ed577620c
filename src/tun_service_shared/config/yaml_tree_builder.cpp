#include "tun_service_shared/config/yaml_tree_builder.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tun_service_shared/config/yaml_loader.hpp"
#include "tun_service_shared/config/yaml_scalar.hpp"
#include "tun_service_shared/config/yaml_text_check.hpp"

namespace tun_service_shared {
namespace {

using Json = ConfigValue;

constexpr std::string_view kTagMap = "tag:yaml.org,2002:map";
constexpr std::string_view kTagSeq = "tag:yaml.org,2002:seq";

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
    bool inherited = false;    // open before the part being built began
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

}  // namespace

class YamlTreeBuilder::State {
public:
    explicit State(JsonPieceWriter* stream) : stream_(stream) {}

    // False when the event makes the text unacceptable.
    bool handle(const YamlEvent& event) {
        switch (event.kind) {
            case YamlEventKind::none:
            case YamlEventKind::stream_start:
            case YamlEventKind::stream_end:
            case YamlEventKind::document_end:
                return true;
            case YamlEventKind::document_start:
                return ++documents_ == 1;
            case YamlEventKind::scalar:
                return scalar(event);
            case YamlEventKind::alias:
                return alias(event.text);
            case YamlEventKind::mapping_start:
                return start(true, event.anchor, event.tag);
            case YamlEventKind::sequence_start:
                return start(false, event.anchor, event.tag);
            case YamlEventKind::mapping_end:
            case YamlEventKind::sequence_end:
                return end();
        }
        return false;
    }

    // Set when the text holds characters that only quoted scalars may carry.
    void check_unquoted_scalars() { check_unquoted_ = true; }

    void begin_part(const TextPart& part) {
        in_part_ = true;
        if (part.first) return;
        // The parts before wrote at least one entry of each: no cut is at a first entry.
        Frame root;
        root.mapping = true;
        root.streamed = true;
        root.inherited = true;
        root.written_any = true;
        root.has_key = part.from.depth == 2;
        stack_.push_back(std::move(root));
        if (part.from.depth != 2) return;
        Frame inner;
        inner.mapping = !part.from.sequence;
        inner.streamed = true;
        inner.inherited = true;
        inner.written_any = true;
        stack_.push_back(std::move(inner));
    }

    SharedKeys shared_keys() const {
        SharedKeys keys = closed_shared_keys_;
        const auto add = [&](std::vector<std::string>& into, std::size_t depth) {
            if (stack_.size() < depth || !stack_[depth - 1].mapping) return;
            const std::size_t end = stack_.size() > depth ? stack_[depth].first : streamed_keys_.size();
            for (std::size_t i = stack_[depth - 1].first; i < end; ++i) into.emplace_back(streamed_keys_[i]);
        };
        add(keys.root, 1);
        add(keys.inner, 2);
        return keys;
    }

    Json take_root() { return std::move(root_); }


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
            if (frame.merge_seen || in_part_) return false;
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

    bool scalar(const YamlEvent& event) {
        const std::string_view text = event.text;
        const std::string_view tag = event.tag;
        const bool plain = event.plain;
        if (check_unquoted_ && !event.quoted && has_quoted_only_character(text)) return false;
        const std::string_view anchor = event.anchor;
        if (in_part_ && !anchor.empty()) return false;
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
        if (in_part_) return false;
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
        if (in_part_ && !anchor.empty()) return false;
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
        if (in_part_ && (stack_.empty() || (stack_.size() == 1 && frame.inherited))) {
            auto& into = stack_.empty() ? closed_shared_keys_.root : closed_shared_keys_.inner;
            for (auto key = first; key != streamed_keys_.end(); ++key) into.emplace_back(*key);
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
    int documents_ = 0;
    bool check_unquoted_ = false;
    bool in_part_ = false;
    SharedKeys closed_shared_keys_;  // of shared mappings the part closed
    JsonPieceWriter* stream_;
    bool root_streamed_ = false;
    Json root_;
};

YamlTreeBuilder::YamlTreeBuilder(JsonPieceWriter* stream) : state_(std::make_unique<State>(stream)) {}
YamlTreeBuilder::~YamlTreeBuilder() = default;

bool YamlTreeBuilder::handle(const YamlEvent& event) { return state_->handle(event); }
void YamlTreeBuilder::check_unquoted_scalars() { state_->check_unquoted_scalars(); }
void YamlTreeBuilder::begin_part(const TextPart& part) { state_->begin_part(part); }
YamlTreeBuilder::SharedKeys YamlTreeBuilder::shared_keys() const { return state_->shared_keys(); }
ConfigValue YamlTreeBuilder::take_root() { return state_->take_root(); }
bool YamlTreeBuilder::finish_stream() { return state_->finish_stream(); }

}  // namespace tun_service_shared
