#include "eBPF/ring_reader.hpp"

#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/capture_event.h"

namespace kestrova {

namespace {
// Returned by the sample callback after it has taken one record: the ring library
// then advances past that record and stops, so read() hands out exactly one.
constexpr int tookOne = -1000;
}  // namespace

RingReader::~RingReader() {
    if (rb_) ring_buffer__free(rb_);
    if (epfd_ >= 0) ::close(epfd_);
    if (wakefd_ >= 0) ::close(wakefd_);
}

Error RingReader::open(const BpfMap& ring) {
    if (rb_) return Error("ring reader already open");
    buf_.assign(sizeof(tcp_event_t), 0);
    wakefd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakefd_ < 0) return Error::fromErrno("eventfd", errno);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return Error::fromErrno("epoll", errno);
    rb_ = ring_buffer__new(ring.fd, &RingReader::onSample, this, nullptr);
    if (!rb_) return Error::fromErrno("ringbuf", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 0;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, ring_buffer__epoll_fd(rb_), &ev) != 0) return Error::fromErrno("epoll", errno);
    ev.data.u32 = 1;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return Error::fromErrno("epoll", errno);
    return {};
}

int RingReader::onSample(void* ctx, void* data, size_t size) {
    auto* self = static_cast<RingReader*>(ctx);
    const auto* p = static_cast<const uint8_t*>(data);
    // Copy only what has a meaning: the header and pkt_len frame bytes, never more
    // than the record. A pkt_len beyond the record leaves the copy shorter than
    // the header + pkt_len, which the record's consumer rejects.
    size_t n = size;
    if (size >= TCP_EVENT_HEADER_SIZE) {
        uint32_t pktLen;
        std::memcpy(&pktLen, p + offsetof(tcp_event_hdr, pkt_len), sizeof pktLen);
        if (pktLen <= size - TCP_EVENT_HEADER_SIZE) n = TCP_EVENT_HEADER_SIZE + static_cast<size_t>(pktLen);
    }
    if (n > self->buf_.size()) self->buf_.resize(n);  // a record larger than ours: not from our program
    std::memcpy(self->buf_.data(), p, n);
    self->len_ = n;
    self->got_ = true;
    return tookOne;
}

Error RingReader::consumeOne(bool& got) {
    got_ = false;
    int r = ring_buffer__consume(rb_);
    got = got_;
    if (got) return {};
    if (r < 0) return Error::fromErrno("ringbuf consume", r);
    return {};
}

Error RingReader::tryRead(std::span<const uint8_t>& record, bool& got) {
    got = false;
    if (!rb_) return Error("ring reader not open");
    if (closed()) return Error("ringbuf reader closed");
    if (Error e = consumeOne(got)) return e;
    if (got) record = {buf_.data(), len_};
    return {};
}

Error RingReader::read(std::span<const uint8_t>& record) {
    bool got = false;
    while (!got) {
        if (Error e = read(record, -1, got)) return e;
    }
    return {};
}

Error RingReader::read(std::span<const uint8_t>& record, int timeoutMs, bool& got) {
    got = false;
    if (!rb_) return Error("ring reader not open");
    bool waited = false;
    for (;;) {
        if (closed()) return Error("ringbuf reader closed");
        if (Error e = consumeOne(got)) return e;
        if (got) {
            record = {buf_.data(), len_};
            return {};
        }
        if (waited) return {};  // the time is up and the ring is still empty
        epoll_event evs[3];
        int n = epoll_wait(epfd_, evs, 3, timeoutMs);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("epoll wait", errno);
        }
        for (int i = 0; i < n; ++i)
            if (evs[i].data.u32 == 2) return {};  // the watched descriptor: the caller's turn
        // Either the ring has records (taken by the consume at the top of the loop),
        // close() wrote the eventfd (seen by the check there), or the time is up.
        waited = n == 0;
    }
}

Error RingReader::watch(int fd) {
    if (epfd_ < 0) return Error("ring reader not open");
    if (watchfd_ >= 0) return Error("ring reader already watches a descriptor");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = 2;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Error::fromErrno("epoll", errno);
    watchfd_ = fd;
    return {};
}

void RingReader::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    if (wakefd_ >= 0) {
        // The eventfd stays readable from now on, so every later epoll_wait returns at once.
        [[maybe_unused]] ssize_t w = ::write(wakefd_, &one, sizeof one);
    }
}

}  // namespace kestrova
