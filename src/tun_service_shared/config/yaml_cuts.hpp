// Where a YAML text may be cut into parts that each parse, on their own, to a run of the
// events of the whole, so that a large text can be parsed in parts at once (see
// yaml_event_relay.hpp).
//
// Two kinds of places qualify, both at the start of a line:
//   depth 1: at the first column, a plain key (letters, digits, "_", "-", ".") before ": "
//            (or ":" at the line's end): an entry of the root block mapping;
//   depth 2: an entry of the block sequence or block mapping that is the value of such a
//            root entry (one whose key line holds nothing after the ":" but a comment): a
//            "- " line, or a line with such a key, at the indentation of that collection's
//            first entry. Those of a collection count only when the collection ends at a
//            depth-1 place or at the end of the text.
// Nothing qualifies, and the text is parsed whole, when the parser might read a part
// otherwise than the same lines inside the whole:
//   - a text that does not end with a line break;
//   - a line outside block scalars that is none of an entry ("- " or a plain key as above,
//     at any indentation), a comment or empty; a line at the first column that is not a
//     depth-1 place (nor an entry of a sequence written at the first column); a line left of
//     a collection's indentation that is not at the first column;
//   - an empty entry ("-" and nothing after it) of a sequence written at the first column;
//   - an entry whose value on its line opens with "? " or ": ";
//   - a block scalar of an explicit indentation, a quoted scalar or a flow collection over
//     more than one line, a carriage return not followed by a line feed;
//   - a directive or a document marker line, or a first line of content that is not a
//     depth-1 place (the root is something else than a block mapping at the first column).
//
// CutFinder is told of every line start that lies outside all quoted scalars, block scalars
// and flow collections, by the flow scan that knows where those are (yaml_flow_depth.hpp),
// until it hears that a line was crossed: the text is then parsed whole, and it hears no more.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tun_service_shared {

struct TextCut {
    std::size_t offset = 0;
    int depth = 1;          // 1 or 2, as above
    bool sequence = false;  // depth 2: an entry of a block sequence (else of a block mapping)
};

class CutFinder {
public:
    explicit CutFinder(std::vector<TextCut>& cuts) : cuts_(cuts) { cuts_.clear(); }

    void line_start(std::string_view text, std::size_t at);
    // A quoted scalar or a flow collection went on past the end of its line, or a block
    // scalar names its indentation: the text is parsed whole.
    void line_crossed();
    // At the end of the text.
    void finish(std::string_view text);

private:
    // A root entry whose key ends (past its ":") at `after_key`.
    void root_entry(std::string_view text, std::size_t after_key);
    void end_collection();
    void never_cut();

    // A collection's depth-2 places join the list as they are found: the collection ends
    // either where they count or in a shape that leaves the text uncut.
    std::vector<TextCut>& cuts_;
    bool cuttable_ = true;
    bool seen_content_ = false;
    bool collection_expected_ = false;  // the last root entry's value starts on a later line
    bool in_collection_ = false;
    bool sequence_ = false;
    std::size_t indentation_ = 0;
};

}  // namespace tun_service_shared
