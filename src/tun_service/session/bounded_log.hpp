// BoundedLog: writes the proxy core's output into "mihomo.log" without letting the file grow
// past a cap. The start-up watch reads the file's first kLogHeadBytes and its last
// kLogTailBytes; both stay what they would be in an unbounded log. When an append would pass
// the cap, the file is cut back to its head, the most recent kLogTailBytes are written after
// it, and the append goes on from there, so the size always stays within the cap.
//
// Owns the log descriptor it is given. Not thread-safe; the log pump is its only user.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/unique_fd.hpp"

namespace tun_service {

// Enough for every line a core prints in a normal session many times over, small enough
// that a core at the debug level, or a hostile one, cannot fill the disk as root.
inline constexpr std::size_t kLogFileCap = 64 * 1024 * 1024;

class BoundedLog {
public:
    // `head` and `tail` are the windows kept; the cap must be larger than both together plus
    // one append (kLogPumpChunk).
    explicit BoundedLog(common::UniqueFd file, std::size_t cap = kLogFileCap);

    // Writes what it can; a write error drops the bytes (the core must never wait on it).
    void append(std::span<const char> bytes);

    std::size_t size() const { return size_; }

private:
    void remember(std::span<const char> bytes);
    void cut_back();

    common::UniqueFd file_;
    std::size_t cap_;
    std::size_t size_ = 0;
    std::string recent_;  // the last kLogTailBytes appended
};

}  // namespace tun_service
