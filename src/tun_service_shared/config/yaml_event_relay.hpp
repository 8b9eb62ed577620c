// YamlEventReaders run on threads of their own, their events handed to the caller's thread in
// blocks, so that parsing and what the caller does with the events overlap: the parse child
// writes its answer while the parser reads on.
//
// A large text may be cut where yaml_cuts.hpp says into parts parsed at once, each by a
// reader of its own: each part is then a document holding one block collection, and the
// caller is given the events of the whole, in order, each part's own stream, document and
// collection starts and ends left out. A part that does not parse so (which cutting only
// there rules out) fails the whole.
//
// Each event is copied into the current block (a text that is a view of the input stays a
// view, by its place in it); the part the caller is reading may have at most
// kRelayBlocksAhead blocks waiting, the parts after it all theirs, and used blocks are
// reused. Destroying the relay stops the readers at their next block and joins the threads.
// The input must outlive the relay.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_events.hpp"

namespace tun_service_shared {

inline constexpr std::size_t kRelayBlock = 64 * 1024;
inline constexpr std::size_t kRelayBlocksAhead = 16;

class YamlEventRelay {
public:
    // Parses `input`, cut at `cuts` (ascending, from flow_nesting_within), on `threads`
    // threads that take the parts in order; nothing when no thread can be had (the caller
    // then reads the events on its own thread).
    static std::unique_ptr<YamlEventRelay> start(std::string_view input, std::span<const TextCut> cuts = {},
                                                 std::size_t threads = 1);

    ~YamlEventRelay();
    YamlEventRelay(const YamlEventRelay&) = delete;
    YamlEventRelay& operator=(const YamlEventRelay&) = delete;

    // As YamlEventReader's: the next event (its texts valid until the next call), or nothing
    // when the parser failed; after stream_end, whether the parser found the stream at fault.
    std::optional<YamlEvent> next();
    bool stream_failed() const;

private:
    class Shared;
    explicit YamlEventRelay(std::unique_ptr<Shared> shared);
    std::unique_ptr<Shared> shared_;
};

}  // namespace tun_service_shared
