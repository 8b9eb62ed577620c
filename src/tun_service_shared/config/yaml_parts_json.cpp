#include "tun_service_shared/config/yaml_parts_json.hpp"

#include <exception>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/part_pipeline.hpp"
#include "tun_service_shared/config/yaml_events.hpp"
#include "tun_service_shared/config/yaml_part_events.hpp"
#include "tun_service_shared/config/yaml_tree_builder.hpp"

namespace tun_service_shared {
namespace {

// The part being read may run this many pieces ahead of the caller; the parts after it
// keep all of theirs.
constexpr std::size_t kPiecesAhead = 16;

using SharedKeys = YamlTreeBuilder::SharedKeys;

// One part parsed and written, its JSON handed on in pieces of about kStreamPiece bytes;
// true when it came out whole, its shared keys then in `keys`.
bool write_part(std::string_view text, const TextPart& part, bool check_unquoted, PartPipeline::Output& out,
                SharedKeys& keys) {
    try {
        // The part's values live in an arena of its own, on its own thread.
        ConfigArena arena;
        const ArenaScope scope(arena);
        JsonPieceWriter stream(2 * kStreamPiece);
        YamlTreeBuilder builder(&stream);
        builder.begin_part(part);
        if (check_unquoted) builder.check_unquoted_scalars();
        const auto hand_on = [&](std::size_t at_least) {
            const std::string_view piece = stream.written();
            if (piece.size() < at_least) return true;
            PartPipeline::Block block = out.spare_block(piece.size());
            block.assign(piece.begin(), piece.end());
            stream.clear();
            return out.hand_over(std::move(block));
        };
        const auto build = [&](const YamlEvent& event) { return builder.handle(event) && hand_on(kStreamPiece); };
        YamlEventReader reader(text.substr(part.from.offset, part.to.offset - part.from.offset));
        PartEvents events(part, true);
        while (reader.ready()) {
            const auto event = reader.next();
            if (!event) return false;
            switch (events.take(*event, reader.stream_failed(), build)) {
                case PartEvents::Step::more:
                    continue;
                case PartEvents::Step::broken:
                    return false;
                case PartEvents::Step::done:
                    if (part.last && (reader.stream_failed() || !builder.finish_stream())) return false;
                    keys = builder.shared_keys();
                    return hand_on(1);
            }
        }
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

// Each part checked the keys it wrote; a key of a shared mapping may still repeat one that
// another part wrote into it.
bool shared_keys_differ(const std::vector<TextPart>& parts, const std::vector<SharedKeys>& keys) {
    std::unordered_set<std::string_view> root;
    std::unordered_set<std::string_view> inner;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A part that starts at a root entry starts no earlier part's inner mapping.
        if (parts[i].first || parts[i].from.depth != 2) inner.clear();
        for (const std::string& key : keys[i].root) {
            if (!root.insert(key).second) return false;
        }
        for (const std::string& key : keys[i].inner) {
            if (!inner.insert(key).second) return false;
        }
    }
    return true;
}

bool may_start_token_after(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '[': case '{': case ',': case ':': case '?': case '-':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool may_refer_across_parts(std::string_view text) {
    if (text.find("<<") != std::string_view::npos) return true;
    for (const char mark : {'&', '*'}) {
        for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + 1)) {
            if (at == 0 || may_start_token_after(text[at - 1])) return true;
        }
    }
    return false;
}

PartsWritten write_json_in_parts(std::string_view text, std::span<const TextCut> cuts, std::size_t threads,
                                 bool check_unquoted, const JsonPieceSink& write) {
    const std::vector<TextPart> parts = parts_between(text.size(), cuts);
    std::vector<SharedKeys> keys(parts.size());
    PartPipeline pipeline(parts.size(), threads, kPiecesAhead, [&](std::size_t index, PartPipeline::Output& out) {
        return write_part(text, parts[index], check_unquoted, out, keys[index]);
    });
    if (!pipeline.start()) return PartsWritten::no_threads;
    PartPipeline::Block piece;
    while (pipeline.next(piece)) {
        if (!write(std::string_view(piece.data(), piece.size()))) return PartsWritten::refused;
    }
    // Every part has finished, and its keys are in place.
    if (pipeline.failed() || !shared_keys_differ(parts, keys)) return PartsWritten::refused;
    return PartsWritten::written;
}

}  // namespace tun_service_shared
