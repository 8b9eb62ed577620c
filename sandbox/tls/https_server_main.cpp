// The sandbox's loopback HTTPS server, standing in for the two public connectivity-check
// hosts: "GET /generate_204" is answered with 204 and an empty body, anything else with 404.
//   osmira-https-server CERT KEY [PORT]   (default port 443, always 127.0.0.1)
// One connection at a time, each bounded by a 3-second time-out, which is all the service's
// sequential checks need. Each answered request is appended to kHttpsLog.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "sandbox_paths.hpp"

namespace {

std::string read_request_head(SSL* ssl) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
}

void serve(SSL_CTX* context, int client, FILE* log) {
    timeval timeout{3, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        const std::string head = read_request_head(ssl);
        const std::string line = head.substr(0, head.find("\r\n"));
        const bool check = line.rfind("GET /generate_204 ", 0) == 0;
        const std::string answer = check ? "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                         : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
        std::fprintf(log, "%s -> %s\n", line.c_str(), check ? "204" : "404");
        std::fflush(log);
    }
    SSL_free(ssl);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    if (argc < 3) {
        std::fprintf(stderr, "usage: osmira-https-server CERT KEY [PORT]\n");
        return 2;
    }
    const int port = argc > 3 ? std::stoi(argv[3]) : 443;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int reuse = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("osmira-https-server: listen");
        return 1;
    }
    FILE* log = std::fopen(std::string(sandbox::kHttpsLog).c_str(), "a");
    if (log == nullptr) log = stderr;
    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(context, client, log);
        close(client);
    }
}
