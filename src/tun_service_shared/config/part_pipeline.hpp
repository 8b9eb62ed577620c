// Parts of one job done by a few threads at once, their output handed to the caller's thread
// in blocks and in part order: the parts of a cut YAML text, each parsed (and perhaps
// written) on its own, read back as one.
//
// Threads take the parts in order. The part the caller is reading may have at most
// `blocks_ahead` blocks waiting; the parts after it keep all theirs, since the caller reads
// them next. Used blocks go back to the workers for reuse. Destroying the pipeline stops the
// workers at their next hand-over and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tun_service_shared {

class PartPipeline {
public:
    using Block = std::vector<char>;

    // What one part's work hands its output through, on the worker's thread.
    class Output {
    public:
        // An empty block, with room for about `reserve` bytes.
        Block spare_block(std::size_t reserve);
        // Hands a finished block on; false when the caller has stopped listening, and the
        // work should end.
        bool hand_over(Block block);

    private:
        friend class PartPipeline;
        Output(PartPipeline& pipeline, std::size_t part) : pipeline_(pipeline), part_(part) {}
        PartPipeline& pipeline_;
        std::size_t part_;
    };

    // Does part `part`, its output in blocks through `out`; true when the part came out whole.
    // It must not throw.
    using Work = std::function<bool(std::size_t part, Output& out)>;

    PartPipeline(std::size_t parts, std::size_t threads, std::size_t blocks_ahead, Work work);
    ~PartPipeline();
    PartPipeline(const PartPipeline&) = delete;
    PartPipeline& operator=(const PartPipeline&) = delete;

    // False when no thread can be had; the threads that could be had do all the parts.
    bool start();

    // The next block of output in part order into `block` (whose old contents go back for
    // reuse). False when there is none: after the last part, or at a part that failed.
    bool next(Block& block);
    // After next() said false: whether a part failed.
    bool failed() const;

private:
    struct Part {
        std::deque<Block> ready;
        bool finished = false;
        bool failed = false;
    };

    void work_on_parts();
    Block spare_block(std::size_t reserve);
    bool hand_over(std::size_t part, Block block);

    const Work work_;
    const std::size_t blocks_ahead_;
    std::vector<Part> parts_;
    std::vector<std::thread> threads_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block> spare_;
    std::size_t next_part_ = 0;  // the first part no thread has taken
    std::size_t reading_ = 0;    // the part the caller reads
    bool stop_ = false;
    bool failed_ = false;
};

}  // namespace tun_service_shared
