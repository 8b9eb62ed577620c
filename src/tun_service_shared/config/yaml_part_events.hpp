// One part of a cut text (yaml_cuts.hpp) read on its own, its events turned into the run of
// the whole text's events it stands for.
//
// A part after the first begins inside `from.depth` collections of the whole, so its
// stream, document and root collection starts are its own and are left out; a part before
// the last ends inside `to.depth`, so the ends that would close those collections, and its
// document's and stream's ends, are its own too and are left out. Since a part cannot tell
// an end of its own from one of the whole until the next event, ends that close a
// collection still open in the whole at the part's end are held until then. The last part,
// begun inside the root mapping, closes the root mapping itself. A part that does not read
// so (which cutting only where yaml_cuts.hpp says rules out) is broken, and so is the whole.
//
// Pure logic: it reads nothing and keeps no event; `emit` is handed each event of the whole.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_events.hpp"

namespace tun_service_shared {

// Where a part lies: from one cut to the next. The first part starts at the text's start
// and the last ends at its end, inside no collection.
struct TextPart {
    TextCut from;
    TextCut to;
    bool first = true;
    bool last = true;
};

// The parts of a text of `size` bytes cut at `cuts` (ascending).
std::vector<TextPart> parts_between(std::size_t size, std::span<const TextCut> cuts);

class PartEvents {
public:
    enum class Step {
        more,    // go on with the part's next event
        done,    // the part is over and whole
        broken,  // the part does not read as a run of the whole's events, or emit said stop
    };

    // `cut`: the text has more than this one part. An uncut text's events pass as they are.
    PartEvents(const TextPart& part, bool cut);

    // Takes the part's next event. `emit(const YamlEvent&)` is called for each event of the
    // whole it stands for and returns false to stop. `stream_failed` is the reader's verdict
    // once the part's stream has ended.
    template <class Emit>
    Step take(const YamlEvent& event, bool stream_failed, Emit&& emit);

private:
    static bool opens(YamlEventKind kind) {
        return kind == YamlEventKind::mapping_start || kind == YamlEventKind::sequence_start;
    }
    static bool closes(YamlEventKind kind) {
        return kind == YamlEventKind::mapping_end || kind == YamlEventKind::sequence_end;
    }

    TextPart part_;
    bool cut_;
    YamlEventKind root_;  // the part's own root collection, as it starts
    std::size_t base_;    // the depth in the whole where the part's own document ends
    std::size_t bottom_;  // the depth in the whole at the part's end
    std::size_t depth_;   // the depth in the whole now
    std::size_t seen_ = 0;
    std::vector<YamlEventKind> held_;
};

template <class Emit>
PartEvents::Step PartEvents::take(const YamlEvent& event, bool stream_failed, Emit&& emit) {
    ++seen_;
    if (cut_ && seen_ <= 3) {
        static constexpr YamlEventKind kHead[] = {YamlEventKind::stream_start, YamlEventKind::document_start};
        const YamlEventKind expected = seen_ < 3 ? kHead[seen_ - 1] : root_;
        if (event.kind != expected) return Step::broken;
        if (seen_ == 3 && part_.first) ++depth_;
        if (seen_ == 3 && !part_.first && (!event.anchor.empty() || !event.tag.empty())) return Step::broken;
        if (!part_.first) return Step::more;
        return emit(event) ? Step::more : Step::broken;
    }
    if (event.kind == YamlEventKind::document_end) {
        if (depth_ != base_) return Step::broken;
        held_.clear();
        if (!part_.last) return Step::more;
        // The root mapping the whole still has open.
        YamlEvent root_end;
        root_end.kind = YamlEventKind::mapping_end;
        for (; depth_ > 0; --depth_) {
            if (!emit(root_end)) return Step::broken;
        }
    } else if (event.kind == YamlEventKind::stream_end) {
        if (!part_.last) return stream_failed ? Step::broken : Step::done;
    } else if (closes(event.kind)) {
        if (depth_ == 0) return Step::broken;
        --depth_;
        if (depth_ < bottom_) {
            held_.push_back(event.kind);
            return Step::more;
        }
    } else {
        YamlEvent end;
        for (const YamlEventKind kind : held_) {
            end.kind = kind;
            if (!emit(end)) return Step::broken;
        }
        held_.clear();
        if (opens(event.kind)) ++depth_;
    }
    if (!emit(event)) return Step::broken;
    return event.kind == YamlEventKind::stream_end ? Step::done : Step::more;
}

}  // namespace tun_service_shared
