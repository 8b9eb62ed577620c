// One control connection served by handle_connection on its own thread, over a socketpair,
// with the test as the client.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/connection/handle_connection.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace session_test {

inline constexpr auto kReplyWait = std::chrono::seconds(4);

class ServedConnection {
public:
    ServedConnection(const tun_service::ServiceContext& context, const tun_service::SharedSessionSlot& slot) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        client_.reset(ends[0]);
        common::UniqueFd served(ends[1]);
        // Longer than any reply or stop takes (the longest is a stubborn core's grace), short
        // enough that a missing reply fails the test in seconds instead of hanging it.
        (void)common::set_receive_timeout(client_.get(), kReplyWait);
        server_ = std::thread([this, served = std::move(served), context, slot]() mutable {
            result_ = tun_service::handle_connection(std::move(served), ::getuid(), context, slot);
        });
    }
    ~ServedConnection() {
        client_.reset();
        if (server_.joinable()) server_.join();
    }
    ServedConnection(const ServedConnection&) = delete;
    ServedConnection& operator=(const ServedConnection&) = delete;

    common::Result<void> send(const tun_service_shared::Request& request) {
        return tun_service_shared::write_request(client_.get(), request);
    }
    common::Result<tun_service_shared::Reply> reply() { return tun_service_shared::read_reply(client_.get()); }
    bool send_stop_byte() { return ::write(client_.get(), "x", 1) == 1; }
    void close() { client_.reset(); }

    // True when the service closed the connection without writing anything more.
    bool closed_without_reply() {
        char byte = 0;
        return ::read(client_.get(), &byte, 1) == 0;
    }

    // Closes the client's end, waits for the handler to end and returns its internal result.
    // Closing first bounds the wait: a handler that should already have ended but still holds
    // a lifeline ends now, and the checks after it fail instead of the test hanging.
    common::Result<void> finish() {
        client_.reset();
        if (server_.joinable()) server_.join();
        return result_;
    }

private:
    common::UniqueFd client_;
    common::Result<void> result_;
    std::thread server_;
};

// Sends one request on a new connection and returns the reply.
inline common::Result<tun_service_shared::Reply> exchange(const tun_service::ServiceContext& context,
                                                          const tun_service::SharedSessionSlot& slot,
                                                          const tun_service_shared::Request& request) {
    ServedConnection connection(context, slot);
    if (auto sent = connection.send(request); !sent) return common::fail(sent.error());
    return connection.reply();
}

}  // namespace session_test
