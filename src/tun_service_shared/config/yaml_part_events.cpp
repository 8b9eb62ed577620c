#include "tun_service_shared/config/yaml_part_events.hpp"

namespace tun_service_shared {

std::vector<TextPart> parts_between(std::size_t size, std::span<const TextCut> cuts) {
    std::vector<TextPart> parts;
    TextCut from{0, 0, false};
    for (const TextCut& cut : cuts) {
        parts.push_back(TextPart{from, cut, parts.empty(), false});
        from = cut;
    }
    parts.push_back(TextPart{from, TextCut{size, 0, false}, parts.empty(), true});
    return parts;
}

PartEvents::PartEvents(const TextPart& part, bool cut)
    : part_(part),
      cut_(cut),
      root_(part.first || part.from.depth == 1 || !part.from.sequence ? YamlEventKind::mapping_start
                                                                       : YamlEventKind::sequence_start),
      base_(part.first ? 0 : static_cast<std::size_t>(part.from.depth) - 1),
      bottom_(static_cast<std::size_t>(part.to.depth)),
      depth_(part.first ? 0 : static_cast<std::size_t>(part.from.depth)) {}

}  // namespace tun_service_shared
