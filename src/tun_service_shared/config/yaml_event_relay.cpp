#include "tun_service_shared/config/yaml_event_relay.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "tun_service_shared/config/part_pipeline.hpp"
#include "tun_service_shared/config/yaml_part_events.hpp"

namespace tun_service_shared {
namespace {

// How one event is laid out in a block: this header, then the tag, the anchor and (unless it
// is a view of the input, found at text_offset) the text.
struct RecordHeader {
    YamlEventKind kind;
    std::uint8_t flags;
    std::uint32_t text_length;
    std::uint32_t tag_length;
    std::uint32_t anchor_length;
    std::uint64_t text_offset;
};

constexpr std::uint8_t kPlain = 1;
constexpr std::uint8_t kQuoted = 2;
constexpr std::uint8_t kTextInInput = 4;

using Block = PartPipeline::Block;

void append(Block& block, std::string_view bytes) { block.insert(block.end(), bytes.begin(), bytes.end()); }

void append(Block& block, const YamlEvent& event, std::string_view input) {
    const bool in_input = !event.text.empty() && event.text.data() >= input.data() &&
                          event.text.data() + event.text.size() <= input.data() + input.size();
    RecordHeader header{};
    header.kind = event.kind;
    header.flags = static_cast<std::uint8_t>((event.plain ? kPlain : 0) | (event.quoted ? kQuoted : 0) |
                                             (in_input ? kTextInInput : 0));
    header.text_length = static_cast<std::uint32_t>(event.text.size());
    header.tag_length = static_cast<std::uint32_t>(event.tag.size());
    header.anchor_length = static_cast<std::uint32_t>(event.anchor.size());
    header.text_offset = in_input ? static_cast<std::uint64_t>(event.text.data() - input.data()) : 0;
    append(block, std::string_view(reinterpret_cast<const char*>(&header), sizeof header));
    append(block, event.tag);
    append(block, event.anchor);
    if (!in_input) append(block, event.text);
}

}  // namespace

// The pipeline of parts, and the caller's place in the block it reads.
class YamlEventRelay::Shared {
public:
    Shared(std::string_view input, std::span<const TextCut> cuts, std::size_t threads)
        : input_(input),
          parts_(parts_between(input.size(), cuts)),
          pipeline_(parts_.size(), threads, kRelayBlocksAhead,
                    [this](std::size_t index, PartPipeline::Output& out) { return read_part(index, out); }) {}

    bool start() { return pipeline_.start(); }

    std::optional<YamlEvent> next() {
        while (at_ >= current_.size()) {
            if (!pipeline_.next(current_)) return std::nullopt;
            at_ = 0;
        }
        RecordHeader header;
        std::memcpy(&header, current_.data() + at_, sizeof header);
        const char* at = current_.data() + at_ + sizeof header;
        YamlEvent event;
        event.kind = header.kind;
        event.plain = (header.flags & kPlain) != 0;
        event.quoted = (header.flags & kQuoted) != 0;
        event.tag = std::string_view(at, header.tag_length);
        at += header.tag_length;
        event.anchor = std::string_view(at, header.anchor_length);
        at += header.anchor_length;
        if ((header.flags & kTextInInput) != 0) {
            event.text = input_.substr(header.text_offset, header.text_length);
        } else {
            event.text = std::string_view(at, header.text_length);
            at += header.text_length;
        }
        at_ = static_cast<std::size_t>(at - current_.data());
        return event;
    }

    bool stream_failed() const { return stream_failed_.load(); }

private:
    // One part: the whole's events it stands for (yaml_part_events.hpp) into blocks, until
    // its end, a fault, or the caller stops listening.
    bool read_part(std::size_t index, PartPipeline::Output& out) {
        const TextPart& part = parts_[index];
        PartPipeline::Block block = out.spare_block(kRelayBlock + 4096);
        bool whole = false;
        try {
            YamlEventReader reader(input_.substr(part.from.offset, part.to.offset - part.from.offset));
            PartEvents events(part, parts_.size() > 1);
            const auto emit = [&](const YamlEvent& event) {
                append(block, event, input_);
                return true;
            };
            while (reader.ready()) {
                const auto event = reader.next();
                if (!event) break;
                const PartEvents::Step step = events.take(*event, reader.stream_failed(), emit);
                if (step == PartEvents::Step::broken) break;
                if (step == PartEvents::Step::done) {
                    if (part.last) stream_failed_.store(reader.stream_failed());
                    whole = true;
                    break;
                }
                if (block.size() >= kRelayBlock) {
                    if (!out.hand_over(std::move(block))) return false;
                    block = out.spare_block(kRelayBlock + 4096);
                }
            }
        } catch (const std::exception&) {
            // As a parser failure: the events so far are handed over, then nothing more.
        }
        if (!block.empty()) (void)out.hand_over(std::move(block));
        return whole;
    }

    const std::string_view input_;
    const std::vector<TextPart> parts_;
    std::atomic<bool> stream_failed_{false};
    PartPipeline pipeline_;

    // The caller's: the block being read and where.
    PartPipeline::Block current_;
    std::size_t at_ = 0;
};

std::unique_ptr<YamlEventRelay> YamlEventRelay::start(std::string_view input, std::span<const TextCut> cuts,
                                                      std::size_t threads) {
    auto shared = std::make_unique<Shared>(input, cuts, threads);
    if (!shared->start()) return nullptr;
    return std::unique_ptr<YamlEventRelay>(new YamlEventRelay(std::move(shared)));
}

YamlEventRelay::YamlEventRelay(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
YamlEventRelay::~YamlEventRelay() = default;

std::optional<YamlEvent> YamlEventRelay::next() { return shared_->next(); }
bool YamlEventRelay::stream_failed() const { return shared_->stream_failed(); }

}  // namespace tun_service_shared
