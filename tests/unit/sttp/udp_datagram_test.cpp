// The responses of a UDP data channel's datagram, walked without a frame length, and
// the BufferBlock's header in both forms peers send.
#include "sttp/udp_datagram.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One response: code, command, payload length (as given, or the payload's own), payload.
Bytes response(uint8_t code, const Bytes& payload, long declared = -1) {
    Bytes b = {code, 0x02};
    put32(b, declared < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(declared));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

TEST(UdpDatagram, WalksEachResponseAndStopsAtAnOverrun) {
    const Bytes data = response(0x82, Bytes(20, 0xAA));
    const Bytes block = response(0x88, Bytes(12, 0xBB));
    const Bytes empty = response(0xFF, {});
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<UdpResponseKind> kinds;
        std::vector<std::size_t> sizes;  // payload sizes
        bool overrun;
        std::size_t unread;
    };
    using K = UdpResponseKind;
    const std::vector<Case> cases = {
        {"one data packet", data, {K::DataPacket}, {20}, false, 0},
        {"several back to back", cat({data, block, empty, data}), {K::DataPacket, K::BufferBlock, K::Other, K::DataPacket},
         {20, 12, 0, 20}, false, 0},
        {"an empty datagram", {}, {}, {}, false, 0},
        {"a length one past the end", response(0x82, Bytes(20, 0xAA), 21), {}, {}, true, 26},
        {"a length far past the end", cat({data, response(0x82, Bytes(4, 1), 0xFFFFFFFF)}), {K::DataPacket}, {20}, true, 10},
        {"a header cut short after a whole response", cat({data, Bytes{0x82, 0x02, 0, 0, 0}}), {K::DataPacket}, {20}, true,
         5},
        {"one byte left over", cat({block, Bytes{0x82}}), {K::BufferBlock}, {12}, true, 1},
    };
    UdpDatagramCounters total;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpDatagramCounters k;
        UdpResponseWalk walk(c.datagram, &k);
        UdpResponse r;
        std::vector<K> kinds;
        std::vector<std::size_t> sizes;
        std::size_t at = 0;
        while (walk.next(r)) {
            kinds.push_back(r.kind);
            sizes.push_back(r.payload.size());
            EXPECT_EQ(r.bytes.data(), c.datagram.data() + at) << "a view into the datagram, in order";
            EXPECT_EQ(r.bytes.size(), 6 + r.payload.size());
            EXPECT_EQ(r.code, c.datagram[at]);
            at += r.bytes.size();
        }
        EXPECT_FALSE(walk.next(r)) << "an ended walk stays ended";
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(walk.overrun(), c.overrun);
        EXPECT_EQ(walk.unread(), c.unread);
        EXPECT_EQ(k.datagrams, 1u);
        EXPECT_EQ(k.overruns, c.overrun ? 1u : 0u);
        EXPECT_EQ(k.dataPackets + k.bufferBlocks + k.other, c.kinds.size());
        total.bufferBlocks += k.bufferBlocks;
        total.other += k.other;
    }
    EXPECT_EQ(total.bufferBlocks, 2u);
    EXPECT_EQ(total.other, 1u);
}

TEST(UdpDatagram, BufferBlockWithAndWithoutItsFlagsByte) {
    auto payload = [](uint32_t seq, int flags, uint32_t id, std::size_t extra) {
        Bytes b;
        put32(b, seq);
        if (flags >= 0) b.push_back(static_cast<uint8_t>(flags));
        put32(b, id);
        b.resize(b.size() + extra, 0x5C);
        return b;
    };
    using F = BufferBlockForm;
    struct Case {
        const char* name;
        Bytes payload;
        F form;
        bool ok;
        bool hasFlags;
        uint8_t flags;
        uint32_t runtimeId;
        std::size_t data;
    };
    const std::vector<Case> cases = {
        {"flags, every bit", payload(7, 0x1D, 0x01020304, 30), F::Unknown, true, true, 0x1D, 0x01020304, 30},
        {"flags, none set, no data", payload(7, 0x00, 42, 0), F::Unknown, true, true, 0, 42, 0},
        {"older form, 8 bytes: only it fits", payload(7, -1, 42, 0), F::Unknown, true, false, 0, 42, 0},
        // A runtime ID whose first byte sets an undefined flag bit is no flags byte.
        {"older form, an ID no flags byte could be", payload(7, -1, 0x80000001, 10), F::Unknown, true, false, 0, 0x80000001,
         10},
        {"older form, known from the session", payload(7, -1, 42, 10), F::WithoutFlags, true, false, 0, 42, 10},
        {"flags, known from the session", payload(7, 0x08, 42, 10), F::WithFlags, true, true, 0x08, 42, 10},
        {"7 bytes", Bytes(7, 0), F::Unknown, false, false, 0, 0, 0},
        {"8 bytes, said to carry flags", payload(7, -1, 42, 0), F::WithFlags, false, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferBlock b;
        ASSERT_EQ(parseBufferBlock(c.payload, b, c.form), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(b.sequence, 7u);
        EXPECT_EQ(b.hasFlags, c.hasFlags);
        EXPECT_EQ(b.flags, c.flags);
        EXPECT_EQ(b.runtimeId, c.runtimeId);
        EXPECT_EQ(b.data.size(), c.data);
        if (c.data) EXPECT_EQ(b.data[0], 0x5C);
    }
    BufferBlock b;
    ASSERT_TRUE(parseBufferBlock(payload(1, 0x01 | 0x10, 2, 0), b));
    EXPECT_TRUE(b.confirmationWanted());
    EXPECT_TRUE(b.cacheSlot());
    EXPECT_FALSE(b.gzip());
    EXPECT_FALSE(b.keyIndex());
}

// A BufferBlock walked out of a datagram reads as one parsed on its own.
TEST(UdpDatagram, BufferBlockOutOfADatagram) {
    Bytes p;
    put32(p, 99);
    p.push_back(0x01);
    put32(p, 5);
    p.push_back(0xEE);
    const Bytes d = cat({response(0x82, Bytes(3, 0)), response(0x88, p)});
    UdpResponseWalk walk(d);
    UdpResponse r;
    ASSERT_TRUE(walk.next(r));
    ASSERT_TRUE(walk.next(r));
    ASSERT_EQ(r.kind, UdpResponseKind::BufferBlock);
    BufferBlock b;
    ASSERT_TRUE(parseBufferBlock(r.payload, b));
    EXPECT_EQ(b.sequence, 99u);
    EXPECT_TRUE(b.confirmationWanted());
    EXPECT_EQ(b.runtimeId, 5u);
    EXPECT_EQ(b.data.size(), 1u);
    EXPECT_FALSE(walk.next(r));
    EXPECT_FALSE(walk.overrun());
}

}  // namespace
}  // namespace kestrova
