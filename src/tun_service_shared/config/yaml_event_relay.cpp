#include "tun_service_shared/config/yaml_event_relay.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

using Block = std::vector<char>;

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

bool opens(YamlEventKind kind) { return kind == YamlEventKind::mapping_start || kind == YamlEventKind::sequence_start; }
bool closes(YamlEventKind kind) { return kind == YamlEventKind::mapping_end || kind == YamlEventKind::sequence_end; }

}  // namespace

// What the readers' threads and the caller's share, and each one's own state.
class YamlEventRelay::Shared {
public:
    Shared(std::string_view input, std::span<const TextCut> cuts, std::size_t threads) : input_(input) {
        TextCut from{0, 0, false};
        for (const TextCut& cut : cuts) {
            parts_.push_back(std::make_unique<Part>(from, cut));
            from = cut;
        }
        parts_.push_back(std::make_unique<Part>(from, TextCut{input.size(), 0, false}));
        threads_.resize(std::clamp<std::size_t>(threads, 1, parts_.size()));
    }

    ~Shared() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // Throws std::system_error when a thread cannot be had; those started are joined.
    void start() {
        for (std::thread& thread : threads_) thread = std::thread([this] { read_parts(); });
    }

    std::optional<YamlEvent> next() {
        while (at_ >= current_.size()) {
            std::unique_lock lock(mutex_);
            current_.clear();
            spare_.push_back(std::move(current_));
            Part& part = *parts_[reading_];
            changed_.wait(lock, [&] { return !part.ready.empty() || part.finished; });
            if (!part.ready.empty()) {
                current_ = std::move(part.ready.front());
                part.ready.pop_front();
                at_ = 0;
                lock.unlock();
                changed_.notify_all();
                continue;
            }
            // A failed part, or the last one over: nothing more comes.
            if (part.failed || reading_ + 1 == parts_.size()) return std::nullopt;
            ++reading_;
            lock.unlock();
            changed_.notify_all();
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

    bool stream_failed() const {
        const std::lock_guard lock(mutex_);
        return parts_.back()->stream_failed;
    }

private:
    // The text from one cut to the next. `from.depth` collections of the whole are open where
    // it starts (none for the first part), `to.depth` where it ends (none for the last).
    struct Part {
        Part(TextCut from_cut, TextCut to_cut) : from(from_cut), to(to_cut) {}

        TextCut from;
        TextCut to;
        std::deque<Block> ready;
        bool finished = false;
        bool failed = false;
        bool stream_failed = false;
    };

    // A thread's work: the next part not yet taken, until none is left.
    void read_parts() {
        for (;;) {
            std::size_t index;
            {
                const std::lock_guard lock(mutex_);
                if (stop_ || next_part_ == parts_.size()) return;
                index = next_part_++;
            }
            read_part(index);
        }
    }

    // One part: its events into blocks, those of the whole only, until its end, a fault, or
    // the caller stops listening. In the depth of the whole: a part after the first begins
    // inside `from.depth` open collections, so its stream, document and root collection
    // starts are its own; a part before the last ends inside `to.depth`, so the ends that
    // would close those collections, and its document's and stream's ends, are its own too.
    // The last part, begun inside the root mapping's collection, closes the root mapping
    // itself.
    void read_part(std::size_t index) {
        Part& part = *parts_[index];
        const bool first = index == 0;
        const bool last = index + 1 == parts_.size();
        const std::size_t start = part.from.offset;
        Block block = spare_block();
        bool whole = false;
        try {
            YamlEventReader reader(input_.substr(start, part.to.offset - start));
            const YamlEventKind root = first || part.from.depth == 1 || !part.from.sequence
                                           ? YamlEventKind::mapping_start
                                           : YamlEventKind::sequence_start;
            const std::size_t base = first ? 0 : static_cast<std::size_t>(part.from.depth) - 1;
            const auto bottom = static_cast<std::size_t>(part.to.depth);
            std::size_t depth = first ? 0 : static_cast<std::size_t>(part.from.depth);
            std::size_t seen = 0;
            // Ends that closed a collection still open in the whole at the part's end, held
            // until the next event tells whether they are the part's own closing ones.
            std::vector<YamlEventKind> held;
            while (reader.ready()) {
                const auto event = reader.next();
                if (!event) break;
                ++seen;
                const bool cut = parts_.size() > 1;
                if (cut && seen <= 3) {
                    static constexpr YamlEventKind kHead[] = {YamlEventKind::stream_start,
                                                              YamlEventKind::document_start};
                    const YamlEventKind expected = seen < 3 ? kHead[seen - 1] : root;
                    if (event->kind != expected) break;
                    if (seen == 3 && first) ++depth;
                    if (seen == 3 && !first && (!event->anchor.empty() || !event->tag.empty())) break;
                    if (!first) continue;
                    append(block, *event, input_);
                    continue;
                }
                if (event->kind == YamlEventKind::document_end) {
                    if (depth != base) break;
                    held.clear();
                    if (!last) continue;
                    // The root mapping the whole still has open.
                    YamlEvent root_end;
                    root_end.kind = YamlEventKind::mapping_end;
                    for (; depth > 0; --depth) append(block, root_end, input_);
                } else if (event->kind == YamlEventKind::stream_end) {
                    if (!last) {
                        whole = !reader.stream_failed();
                        break;
                    }
                } else if (closes(event->kind)) {
                    if (depth == 0) break;
                    --depth;
                    if (depth < bottom) {
                        held.push_back(event->kind);
                        continue;
                    }
                } else {
                    YamlEvent end;
                    for (const YamlEventKind kind : held) {
                        end.kind = kind;
                        append(block, end, input_);
                    }
                    held.clear();
                    if (opens(event->kind)) ++depth;
                }
                append(block, *event, input_);
                if (event->kind == YamlEventKind::stream_end) {
                    const bool failed = reader.stream_failed();
                    const std::lock_guard lock(mutex_);
                    part.stream_failed = failed;
                    whole = true;
                    break;
                }
                if (block.size() >= kRelayBlock) {
                    if (!hand_over(index, std::move(block))) return;
                    block = spare_block();
                }
            }
        } catch (const std::exception&) {
            // As a parser failure: the events so far are handed over, then nothing more.
        }
        if (!block.empty()) (void)hand_over(index, std::move(block));
        {
            const std::lock_guard lock(mutex_);
            part.finished = true;
            part.failed = !whole;
        }
        changed_.notify_all();
    }

    // False when the caller has stopped listening. Only the part being read is held back.
    bool hand_over(std::size_t index, Block block) {
        std::unique_lock lock(mutex_);
        Part& part = *parts_[index];
        changed_.wait(lock, [&] { return stop_ || index != reading_ || part.ready.size() < kRelayBlocksAhead; });
        if (stop_) return false;
        part.ready.push_back(std::move(block));
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    Block spare_block() {
        const std::lock_guard lock(mutex_);
        Block block;
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
        block.clear();
        block.reserve(kRelayBlock + 4096);
        return block;
    }

    const std::string_view input_;
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<std::thread> threads_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block> spare_;
    std::size_t next_part_ = 0;  // the first part no thread has taken
    std::size_t reading_ = 0;    // the part the caller reads
    bool stop_ = false;

    // The caller's: the block being read and where.
    Block current_;
    std::size_t at_ = 0;
};

std::unique_ptr<YamlEventRelay> YamlEventRelay::start(std::string_view input, std::span<const TextCut> cuts,
                                                      std::size_t threads) {
    auto shared = std::make_unique<Shared>(input, cuts, threads);
    try {
        shared->start();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<YamlEventRelay>(new YamlEventRelay(std::move(shared)));
}

YamlEventRelay::YamlEventRelay(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
YamlEventRelay::~YamlEventRelay() = default;

std::optional<YamlEvent> YamlEventRelay::next() { return shared_->next(); }
bool YamlEventRelay::stream_failed() const { return shared_->stream_failed(); }

}  // namespace tun_service_shared
