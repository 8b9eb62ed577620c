// A stand-in for the core's controller in refresh tests: listens on a socket file, records
// each request whole (headers and body) and answers it with the text it is told, or holds the
// connection without a word. Stops (and closes every connection) when destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/close_on_exec.hpp"
#include "common/fd_io.hpp"
#include "common/unix_socket.hpp"

namespace refresh_test {

class FakeController {
public:
    explicit FakeController(const std::string& path) : listener_(*common::listen_unix(path)) {
        auto pipe = common::make_pipe();
        stop_ = std::move(*pipe);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeController() {
        const char byte = 1;
        (void)!::write(stop_.write_end.get(), &byte, 1);
        thread_.join();
    }

    // An empty answer holds the connection open and silent.
    void answer_with(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::vector<common::UniqueFd> held;
        for (;;) {
            pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {stop_.read_end.get(), POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0) continue;
            if (waiting[1].revents != 0) return;
            auto connection = common::accept_unix(listener_.get());
            if (!connection) continue;
            (void)common::set_receive_timeout(connection->get(), std::chrono::seconds(1));
            std::string request;
            char chunk[4096];
            while (!complete(request)) {
                const ssize_t n = ::recv(connection->get(), chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                answer = answer_;
            }
            if (answer.empty()) {
                held.push_back(std::move(*connection));
            } else {
                (void)common::write_all(connection->get(), answer);
            }
        }
    }

    static bool complete(const std::string& request) {
        const auto head = request.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        const auto length_at = request.find("Content-Length: ");
        if (length_at == std::string::npos || length_at > head) return true;
        return request.size() >= head + 4 + std::stoul(request.substr(length_at + 16));
    }

    common::UniqueFd listener_;
    common::PipeEnds stop_;
    std::mutex mutex_;
    std::string answer_ = "HTTP/1.0 204 No Content\r\n\r\n";
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace refresh_test
