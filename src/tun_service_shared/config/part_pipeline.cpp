#include "tun_service_shared/config/part_pipeline.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace tun_service_shared {

PartPipeline::Block PartPipeline::Output::spare_block(std::size_t reserve) { return pipeline_.spare_block(reserve); }

bool PartPipeline::Output::hand_over(Block block) { return pipeline_.hand_over(part_, std::move(block)); }

PartPipeline::PartPipeline(std::size_t parts, std::size_t threads, std::size_t blocks_ahead, Work work)
    : work_(std::move(work)), blocks_ahead_(blocks_ahead), parts_(parts) {
    threads_.resize(std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(parts, 1)));
}

PartPipeline::~PartPipeline() {
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

bool PartPipeline::start() {
    std::size_t started = 0;
    try {
        for (std::thread& thread : threads_) {
            thread = std::thread([this] { work_on_parts(); });
            ++started;
        }
    } catch (const std::system_error&) {
        // Those that started do all the parts.
    }
    return started > 0;
}

bool PartPipeline::next(Block& block) {
    std::unique_lock lock(mutex_);
    if (block.capacity() > 0) {
        block.clear();
        spare_.push_back(std::move(block));
    }
    block = Block();
    while (reading_ < parts_.size()) {
        Part& part = parts_[reading_];
        changed_.wait(lock, [&] { return !part.ready.empty() || part.finished; });
        if (!part.ready.empty()) {
            block = std::move(part.ready.front());
            part.ready.pop_front();
            lock.unlock();
            changed_.notify_all();
            return true;
        }
        if (part.failed) {
            failed_ = true;
            return false;
        }
        ++reading_;
        changed_.notify_all();
    }
    return false;
}

bool PartPipeline::failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
}

// A thread's work: the next part not yet taken, until none is left.
void PartPipeline::work_on_parts() {
    for (;;) {
        std::size_t index;
        {
            const std::lock_guard lock(mutex_);
            if (stop_ || next_part_ == parts_.size()) return;
            index = next_part_++;
        }
        Output out(*this, index);
        const bool whole = work_(index, out);
        {
            const std::lock_guard lock(mutex_);
            parts_[index].finished = true;
            parts_[index].failed = !whole;
        }
        changed_.notify_all();
    }
}

PartPipeline::Block PartPipeline::spare_block(std::size_t reserve) {
    Block block;
    {
        const std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            block = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    block.clear();
    block.reserve(reserve);
    return block;
}

// Only the part being read is held back.
bool PartPipeline::hand_over(std::size_t index, Block block) {
    std::unique_lock lock(mutex_);
    Part& part = parts_[index];
    changed_.wait(lock, [&] { return stop_ || index != reading_ || part.ready.size() < blocks_ahead_; });
    if (stop_) return false;
    part.ready.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
    return true;
}

}  // namespace tun_service_shared
