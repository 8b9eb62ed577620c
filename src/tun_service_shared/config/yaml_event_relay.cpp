#include "tun_service_shared/config/yaml_event_relay.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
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

}  // namespace

// What the reader's thread and the caller's share, and each one's own state.
class YamlEventRelay::Shared {
public:
    explicit Shared(std::string_view input) : input_(input), reader_(input) {}

    ~Shared() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    bool ready() const { return reader_.ready(); }
    void start() {
        thread_ = std::thread([this] { read_all(); });
    }

    std::optional<YamlEvent> next() {
        while (at_ >= current_.size()) {
            std::unique_lock lock(mutex_);
            current_.clear();
            spare_.push_back(std::move(current_));
            changed_.notify_all();
            changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
            if (ready_.empty()) return std::nullopt;  // the reader failed: nothing more comes
            current_ = std::move(ready_.front());
            ready_.pop_front();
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

    bool stream_failed() const {
        const std::lock_guard lock(mutex_);
        return stream_failed_;
    }

private:
    // The reader's thread: every event into blocks, until the stream ends, the parser fails
    // or the caller stops listening.
    void read_all() {
        Block block = spare_block();
        try {
            for (;;) {
                const auto event = reader_.next();
                if (!event) break;
                append(block, *event, input_);
                if (event->kind == YamlEventKind::stream_end) {
                    const bool failed = reader_.stream_failed();
                    const std::lock_guard lock(mutex_);
                    stream_failed_ = failed;
                    break;
                }
                if (block.size() >= kRelayBlock) {
                    if (!hand_over(std::move(block))) return;
                    block = spare_block();
                }
            }
        } catch (const std::exception&) {
            // As a parser failure: the events so far are handed over, then nothing more.
        }
        if (!block.empty()) (void)hand_over(std::move(block));
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    // False when the caller has stopped listening.
    bool hand_over(Block block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < kRelayBlocksAhead || stop_; });
        if (stop_) return false;
        ready_.push_back(std::move(block));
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
    YamlEventReader reader_;  // the reader's thread's alone once it runs
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> ready_;
    std::vector<Block> spare_;
    bool finished_ = false;
    bool stream_failed_ = false;
    bool stop_ = false;

    // The caller's: the block being read and where.
    Block current_;
    std::size_t at_ = 0;
};

std::unique_ptr<YamlEventRelay> YamlEventRelay::start(std::string_view input) {
    auto shared = std::make_unique<Shared>(input);
    if (!shared->ready()) return nullptr;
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
