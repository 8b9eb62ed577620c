#include "tun_service/session/bounded_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "tun_service/session/session_log.hpp"

namespace tun_service {

namespace {

void write_at(int fd, std::span<const char> bytes, std::size_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

BoundedLog::BoundedLog(common::UniqueFd file, std::size_t cap) : file_(std::move(file)), cap_(cap) {
    recent_.reserve(kLogTailBytes * 2);
}

void BoundedLog::remember(std::span<const char> bytes) {
    if (bytes.size() >= kLogTailBytes) {
        recent_.assign(bytes.data() + bytes.size() - kLogTailBytes, kLogTailBytes);
        return;
    }
    recent_.append(bytes.data(), bytes.size());
    if (recent_.size() > kLogTailBytes) recent_.erase(0, recent_.size() - kLogTailBytes);
}

void BoundedLog::cut_back() {
    const std::size_t head = std::min(size_, kLogHeadBytes);
    (void)::ftruncate(file_.get(), static_cast<off_t>(head));
    write_at(file_.get(), recent_, head);
    size_ = head + recent_.size();
}

void BoundedLog::append(std::span<const char> bytes) {
    if (!file_ || bytes.empty()) return;
    if (size_ + bytes.size() > cap_) cut_back();
    write_at(file_.get(), bytes, size_);
    size_ += bytes.size();
    remember(bytes);
}

}  // namespace tun_service
