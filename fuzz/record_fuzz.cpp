// Ring records are the first outside bytes the monitor touches: anyone who can reach
// the watched port chooses them. Each input is a run of records taken through the
// same per-record work as the capture loop (packet decode, connection tracker step,
// reassembler, per-direction framers), on one thread, with the frame channel drained
// here after every record.
//
// Input layout, repeated until the bytes run out:
//   op byte, high bit clear: a well-formed Ethernet/IPv4/TCP segment built from
//     [conn][flags][seq hi][seq lo][len] + len payload bytes. `conn` picks one of
//     eight directions (four connections, both ways); the sequence number is the
//     direction's next expected one plus a signed offset, so in-order, overlapping,
//     retransmitted and gapped segments are all a byte away.
//   op byte, high bit set: a raw record. [len hi][len lo] + len bytes are the frame;
//     with bit 6 set the record's pkt_len field is taken from the next 4 bytes as they
//     are (it may lie about the frame's size).
//
// The invariants checked are the ones the rest of the pipeline relies on: every frame
// out is self-consistent, and the reassembler holds no more pages per direction than
// its limit (plus the one segment being taken in).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <stop_token>
#include <vector>

#include "analysis/conn_tracker.hpp"
#include "analysis/framing.hpp"
#include "core/bytes.hpp"
#include "record/capture_event.h"
#include "record/record.hpp"
#include "sttp/session.hpp"
#include "net/reassembly.hpp"
#include "support/frames.hpp"

namespace {
using namespace kestrova;

// Small hold limit: the same code paths as the production 4096, reached with inputs
// the fuzzer can actually build, and memory per run stays small.
constexpr std::size_t fuzzMaxPages = 32;

class ThreadFreeSink final : public RecordSink {
public:
    ThreadFreeSink() : factory_(frames(), stop_.get_token()), assembler_(factory_, fuzzMaxPages) {}

    void onTCP(const net::Packet& pkt, CaptureTime at) override {
        const net::DirKey key = net::dirKeyOf(pkt.net, pkt.tcp.SrcPort, pkt.tcp.DstPort);
        net::TCPData d;
        d.keyHash = key.hash;
        d.netLayer = pkt.net;
        d.hasTCP = pkt.isTCP;
        d.tcpLayer = pkt.tcp;
        d.tcpLayer.Payload = {};
        d.verdict = assembler_.assemble(key, pkt.net, pkt.tcp, at);
        TCPFlow flow;
        (void)tracker_.step(d, &flow);
        // One segment is at most 64 KiB, so a direction may exceed its limit by the
        // pages of that one segment before it skips ahead.
        const std::size_t perDirection = fuzzMaxPages + 65536 / net::reassemblyPageSize + 1;
        if (assembler_.heldPages() > perDirection * (assembler_.directions() + 1)) std::abort();
        drain();
    }

    void finish() {
        assembler_.flushAll();
        drain();
        if (assembler_.heldPages() != 0 || assembler_.heldBytes() != 0) std::abort();
    }

private:
    void drain() {
        while (auto f = frames().tryReceive()) {
            // The end of a direction that gave frames: no bytes, and its connection.
            if (f->end) {
                if (!f->bytes.empty() || !f->conn) std::abort();
                continue;
            }
            const std::vector<uint8_t>& b = f->bytes;
            if (f->command) {
                // A subscriber's command: length, a command code, its payload.
                if (b.size() < 5 || !f->conn || !isCommandCode(b[4])) std::abort();
                if (std::size_t{readBE32(b.data())} + 4 != b.size()) std::abort();
                continue;
            }
            if (b.size() < 10) std::abort();
            const uint32_t L = readBE32(b.data());
            if (L < 6 || L > maxSTTPFrame || std::size_t{L} + 4 != b.size()) std::abort();
            if (readBE32(b.data() + 6) + 6u != L) std::abort();
            if (!f->conn) std::abort();
        }
    }

    // Large enough that one record's delivery (at most the held pages plus one
    // segment, in frames of at least 10 bytes) never fills it: the framers would wait.
    // Shared by all inputs (its slots are allocated once) and empty between them.
    static FrameChannel& frames() {
        static FrameChannel ch(1 << 16);
        return ch;
    }
    std::stop_source stop_;
    tcpStreamFactory factory_;
    net::Assembler assembler_;
    FlowSentMap sent_;
    ConnTracker tracker_{NanoClock{}, 64, sent_};
};

struct Direction {
    uint32_t nextSeq = 1000;
    bool started = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ThreadFreeSink sink;
    Direction dirs[8];
    std::size_t pos = 0;
    auto left = [&] { return size - pos; };
    // A capture clock that moves 50 ms per record, so inputs reach the gap wait too;
    // deterministic, so every crash reproduces.
    int64_t records = 0;
    auto tick = [&] {
        ++records;
        return CaptureTime{records * 50000000, records * 50000000};
    };

    while (left() > 0) {
        const uint8_t op = data[pos++];
        if ((op & 0x80) == 0) {
            if (left() < 5) break;
            const uint8_t conn = data[pos] & 7;
            const uint8_t flags = data[pos + 1];
            const int16_t off = static_cast<int16_t>(readBE16(data + pos + 2));
            std::size_t len = data[pos + 4];
            pos += 5;
            if (op & 0x40) len *= 8;  // larger segments, up to 2040 bytes
            if (len > left()) len = left();

            Direction& dir = dirs[conn];
            test::FrameSpec s;
            const bool reverse = conn & 1;
            const uint16_t client = static_cast<uint16_t>(40000 + (conn >> 1));
            s.srcIP = reverse ? test::ipv4Addr(10, 0, 0, 2) : test::ipv4Addr(10, 0, 0, 1);
            s.dstIP = reverse ? test::ipv4Addr(10, 0, 0, 1) : test::ipv4Addr(10, 0, 0, 2);
            s.srcPort = reverse ? 7165 : client;
            s.dstPort = reverse ? client : 7165;
            s.flags = flags;
            s.seq = dir.nextSeq + static_cast<uint32_t>(static_cast<int32_t>(off));
            s.payload.assign(data + pos, data + pos + len);
            pos += len;
            const bool syn = flags & test::tcpSYN;
            uint32_t end = s.seq + static_cast<uint32_t>(len) + (syn ? 1u : 0u);
            // Follow the stream only where it moves forward, as a sender would.
            if (!dir.started || static_cast<int32_t>(end - dir.nextSeq) > 0) dir.nextSeq = end;
            dir.started = true;
            const CaptureTime at = tick();
            // Stamped a little before it is read, as the kernel program would.
            auto rec = makeRecord(test::buildFrame(s), {.wireNs = static_cast<uint64_t>(at.wallNs - 1000000)});
            processRecord(rec, sink, at);
        } else {
            if (left() < 2) break;
            std::size_t len = readBE16(data + pos);
            pos += 2;
            uint32_t pktLen = 0;
            bool lie = op & 0x40;
            if (lie) {
                if (left() < 4) break;
                std::memcpy(&pktLen, data + pos, 4);
                pos += 4;
            }
            if (len > left()) len = left();
            // A record buffer of exactly the bytes given, so any read past it is seen;
            // the wire time is the input's frame length, any value the stamp may take
            // when the record lies.
            std::vector<uint8_t> rec(TCP_EVENT_HEADER_SIZE + len);
            if (!lie) pktLen = static_cast<uint32_t>(len);
            const uint64_t stamp = lie ? uint64_t{pktLen} << 32 | len : 0;
            writeRecordHeader(rec, pktLen, {.wireNs = stamp});
            if (len) std::memcpy(rec.data() + TCP_EVENT_HEADER_SIZE, data + pos, len);
            pos += len;
            processRecord(rec, sink, tick());
        }
    }
    sink.finish();
    return 0;
}
