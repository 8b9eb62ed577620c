// A YamlEventReader run on a thread of its own, its events handed to the caller's thread in
// blocks, so that parsing and what the caller does with the events overlap: the parse child
// writes its answer while the parser reads on.
//
// Each event is copied into the current block (a text that is a view of the input stays a
// view, by its place in it); at most kRelayBlocksAhead blocks wait at once, so memory stays
// bounded however far the parser runs ahead, and used blocks are reused. Destroying the relay
// stops the reader at its next event and joins the thread. The input must outlive the relay.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "tun_service_shared/config/yaml_events.hpp"

namespace tun_service_shared {

inline constexpr std::size_t kRelayBlock = 64 * 1024;
inline constexpr std::size_t kRelayBlocksAhead = 16;

class YamlEventRelay {
public:
    // Starts the thread; nothing when the parser cannot be set up or no thread can be had
    // (the caller then reads the events on its own thread).
    static std::unique_ptr<YamlEventRelay> start(std::string_view input);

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
