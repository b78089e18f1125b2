// A plain TCP client and server for the capture end-to-end test: the server takes
// one connection, reads until the peer closes, answers with a fixed reply and writes
// the count of bytes it received; the client sends a given number of bytes, reads
// the reply and closes.
//
//   capture_traffic serve <port> <ready-file> <count-file> <reply-bytes>
//   capture_traffic send <ipv4> <port> <bytes>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    std::perror(what);
    return 1;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w, n -= static_cast<size_t>(w);
    }
    return true;
}

int serve(int port, const char* readyFile, const char* countFile, size_t reply) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) return fail("socket");
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("bind");
    if (listen(ls, 1) != 0) return fail("listen");
    if (FILE* f = std::fopen(readyFile, "w")) std::fclose(f);
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return fail("accept");
    std::vector<uint8_t> buf(1 << 16);
    size_t total = 0;
    for (;;) {
        ssize_t r = ::read(c, buf.data(), buf.size());
        if (r < 0) return fail("read");
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    std::vector<uint8_t> answer(reply, 'r');
    if (!writeAll(c, answer.data(), answer.size())) return fail("write");
    ::close(c);
    ::close(ls);
    FILE* f = std::fopen(countFile, "w");
    if (!f) return fail("count file");
    std::fprintf(f, "%zu\n", total);
    std::fclose(f);
    return 0;
}

int send(const char* host, int port, size_t bytes) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return fail("address");
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
    std::vector<uint8_t> chunk(100000);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    size_t left = bytes;
    while (left > 0) {
        size_t n = left < chunk.size() ? left : chunk.size();
        if (!writeAll(s, chunk.data(), n)) return fail("write");
        left -= n;
    }
    shutdown(s, SHUT_WR);
    std::vector<uint8_t> buf(1 << 16);
    while (::read(s, buf.data(), buf.size()) > 0) {
    }
    ::close(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "serve") == 0)
        return serve(std::atoi(argv[2]), argv[3], argv[4], std::strtoull(argv[5], nullptr, 10));
    if (argc == 5 && std::strcmp(argv[1], "send") == 0)
        return send(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
    std::fprintf(stderr, "usage: %s serve <port> <ready> <count> <reply> | send <ip> <port> <bytes>\n", argv[0]);
    return 2;
}
