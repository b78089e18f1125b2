// Blocking reader of the capture ring buffer.
//
// read() hands out one record per call, in ring order, and never sleeps while a
// record waits: it first consumes without waiting and only then blocks in the kernel
// (epoll on the ring and on a wake-up eventfd). close() may be called from any thread
// at any time: it wakes a blocked read, and that read and every later one fail.
//
// The returned span views a buffer reused by the next read, so a record costs one
// copy of its pkt_len frame bytes (plus the record header) and no allocation.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "eBPF/bpf_bpfel.hpp"

struct ring_buffer;

namespace kestrova {

class RingReader {
public:
    RingReader() = default;
    ~RingReader();
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Opens the reader on a ring buffer map.
    Error open(const BpfMap& ring);

    // Waits as long as it takes for one record. On success `record` views its bytes:
    // the header (record/capture_event.h) and the frame bytes that follow it (at most
    // the record).
    Error read(std::span<const uint8_t>& record);
    // Waits at most timeoutMs for one record; `got` tells whether one came.
    Error read(std::span<const uint8_t>& record, int timeoutMs, bool& got);
    // Same without waiting; returns false (no error) when the ring is empty.
    Error tryRead(std::span<const uint8_t>& record, bool& got);

    // Another descriptor the wait watches: once it is readable, a read returns without
    // a record (and without waiting while it stays so), so that the caller can see to
    // it. At most one.
    Error watch(int fd);

    // Wakes a blocked read; it and every later read fail. Safe from any thread,
    // any number of times.
    void close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    static int onSample(void* ctx, void* data, size_t size);
    Error consumeOne(bool& got);

    ring_buffer* rb_ = nullptr;
    int epfd_ = -1;
    int wakefd_ = -1;
    int watchfd_ = -1;
    std::atomic<bool> closed_{false};
    std::vector<uint8_t> buf_;
    size_t len_ = 0;
    bool got_ = false;
};

}  // namespace kestrova
