// The read loop's per-record work: length checks, decoding, counters, hand-off.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "diag/debug.hpp"
#include "eBPF/record.hpp"
#include "support/frames.hpp"

namespace kestrova {
namespace {

using namespace kestrova::test;

// Counts deliveries and copies plain numbers out of the last packet, so nothing here refers to the
// record once the call is over.
struct recordingSink final : RecordSink {
    int calls = 0;
    size_t lastPayload = 0;
    uint16_t lastDst = 0;
    void onTCP(const net::Packet& pkt, CaptureTime) override {
        ++calls;
        lastPayload = pkt.tcp.Payload.size();
        lastDst = pkt.tcp.DstPort;
    }
};

// A snapshot of the process-wide debug counters. They are not reset between cases, so the test
// compares the difference of two snapshots.
struct counters {
    int64_t ring, withPayload, payloadBytes;
    static counters now() { return {dbgRingPackets.load(), dbgWithPayload.load(), dbgPayloadBytes.load()}; }
};

// Overwrites pkt_len, the first four bytes of a record, in the host's byte order. The record must
// hold at least four bytes, or the copy runs past its end.
std::vector<uint8_t> withPktLen(std::vector<uint8_t> rec, uint32_t pktLen) {
    std::memcpy(rec.data(), &pktLen, 4);
    return rec;
}

// Takes a plain function pointer, so only lambdas without captures fit: each edit has to spell out
// its own values.
std::vector<uint8_t> frameWith(void (*edit)(FrameSpec&)) {
    FrameSpec s;
    edit(s);
    return buildFrame(s);
}

// One record and what must come of it. A record that is not delivered has payload 0, because its
// bytes must not reach the counters either.
struct RecordCase {
    const char* name;
    std::vector<uint8_t> record;
    bool delivered;
    size_t payload;  // payload length the sink sees, and the counters grow by
};

std::vector<RecordCase> recordCases() {
    auto payload100 = frameWith([](FrameSpec& s) { s.payload.assign(100, 0xab); });
    auto pureAck = frameWith([](FrameSpec&) {});
    return {
        {"empty record", {}, false, 0},
        {"three bytes", {1, 0, 0}, false, 0},
        {"pkt_len 0", withPktLen(std::vector<uint8_t>(4), 0), false, 0},
        {"pkt_len 0 in a full-size record", withPktLen(std::vector<uint8_t>(65556), 0), false, 0},
        {"pkt_len one beyond the record", withPktLen(ringRecord(payload100), uint32_t(payload100.size() + 1)), false, 0},
        {"pkt_len 0xffffffff", withPktLen(ringRecord(payload100), std::numeric_limits<uint32_t>::max()), false, 0},
        {"TCP with 100 payload bytes", ringRecord(payload100), true, 100},
        {"pure ACK padded to 60", ringRecord(pureAck), true, 0},
        {"record longer than pkt_len", [&] {
             // The bytes after pkt_len are filled with 0xee. The payload must still be 100, which
             // shows that pkt_len and not the record's size ends the frame.
             auto r = ringRecord(payload100);
             r.resize(65556, 0xee);
             return r;
         }(), true, 100},
        {"IPv6 TCP", ringRecord(frameWith([](FrameSpec& s) {
             s.ipv6 = true;
             s.srcIP = ipv6Addr({0xfd00, 0, 0, 0, 0, 0, 0, 1});
             s.dstIP = ipv6Addr({0xfd00, 0, 0, 0, 0, 0, 0, 2});
             s.payload.assign(7, 1);
         })), true, 7},
        {"UDP", ringRecord(frameWith([](FrameSpec& s) { s.transport = Transport::UDP; s.payload.assign(10, 1); })), false, 0},
        {"IHL below 5", ringRecord(frameWith([](FrameSpec& s) { s.ihlOverride = 3; })), false, 0},
        {"fragment", ringRecord(frameWith([](FrameSpec& s) { s.moreFragments = true; s.payload.assign(10, 1); })), false, 0},
        {"truncated TCP header", [&] {
             auto f = pureAck;
             // Keeps 44 bytes: 14 of Ethernet, 20 of IPv4 and only 10 of the 20 a TCP header needs
             // at least.
             f.resize(14 + 20 + 10);
             return ringRecord(f);
         }(), false, 0},
    };
}

TEST(ProcessRecord, SkipsMalformedRecordsAndCountsTCPSegments) {
    for (const auto& c : recordCases()) {
        SCOPED_TRACE(c.name);
        // A fresh sink for each case, so calls is 0 or 1 and never carries over.
        recordingSink sink;
        auto before = counters::now();
        bool delivered = processRecord(c.record, sink);
        auto after = counters::now();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(sink.calls, c.delivered ? 1 : 0);
        EXPECT_EQ(after.ring - before.ring, c.delivered ? 1 : 0);
        // A delivered segment without payload, such as the pure ACK, raises the ring count by one
        // but leaves this counter and the byte count alone.
        EXPECT_EQ(after.withPayload - before.withPayload, c.payload > 0 ? 1 : 0);
        EXPECT_EQ(after.payloadBytes - before.payloadBytes, static_cast<int64_t>(c.payload));
        if (c.delivered) {
            EXPECT_EQ(sink.lastPayload, c.payload) << "padding must not become payload";
            EXPECT_EQ(sink.lastDst, 7165);
        }
    }
}

}  // namespace
}  // namespace kestrova
