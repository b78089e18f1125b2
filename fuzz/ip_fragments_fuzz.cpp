// Fragments of UDP datagrams are chosen by whoever can reach a watched host: each
// input is a run of fragments into the reassembler (with a cap of a few datagrams, so
// that pushing out, timing out and every drop are a few bytes away), and every
// datagram it makes whole is walked as a data channel's datagram. The input is also
// walked as one datagram itself, and decoded as one raw frame.
//
// Input layout, repeated until the bytes run out:
//   [op][id][offset hi][offset lo][len] + len bytes of the fragment
//   op: bit 7 IPv6, bits 0-1 one of four host pairs, bits 2-4 how far the clock moves
//   before this fragment (in steps of 5 s, so the 30 s timeout is reached);
//   offset: bit 15 more fragments, bits 0-12 the offset in 8-byte units.
//
// The invariants checked: the bytes held never exceed the cap, nothing is held once
// no datagram is, a datagram is never larger than 64 KiB, and a walk's responses lie
// inside their datagram, back to back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/ip_fragments.hpp"
#include "net/packet.hpp"
#include "sttp/udp_datagram.hpp"
#include "support/capture_frames.hpp"

namespace {
using namespace kestrova;

// An invariant broken: which one, then the crash the fuzzer keeps.
#define check(ok)                                                     \
    do {                                                              \
        if (!(ok)) {                                                  \
            std::fprintf(stderr, "broken at line %d: %s\n", __LINE__, #ok); \
            std::abort();                                             \
        }                                                             \
    } while (0)

void walk(std::span<const uint8_t> datagram) {
    UdpDatagramCounters k;
    UdpResponseWalk w(datagram, &k);
    UdpResponse r;
    std::size_t at = 0;
    while (w.next(r)) {
        check(r.bytes.data() == datagram.data() + at && r.bytes.size() >= 6);
        check(r.payload.size() + 6 == r.bytes.size());
        at += r.bytes.size();
        if (r.kind == UdpResponseKind::BufferBlock) {
            BufferBlock b;
            for (auto form : {BufferBlockForm::Unknown, BufferBlockForm::WithFlags, BufferBlockForm::WithoutFlags})
                if (parseBufferBlock(r.payload, b, form))
                    check(b.data.data() + b.data.size() == r.payload.data() + r.payload.size());
        }
    }
    check(at + w.unread() == datagram.size());
    check(k.datagrams == 1 && k.overruns == (w.overrun() ? 1u : 0u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in(data, size);
    walk(in);

    net::FragmentLimits limits;
    limits.memoryCap = 8 * 1024;
    net::IpFragmentReassembler r(limits);
    net::UdpDatagram d;
    net::Packet p;
    int64_t now = 0;

    // The input as a raw frame: whatever the decoder makes of it goes in too.
    net::decodePacket(in, p);
    if (r.take(p, now, d)) walk(d.payload);

    std::size_t i = 0;
    while (i + 5 <= size) {
        const uint8_t op = data[i], id = data[i + 1];
        const uint16_t off = static_cast<uint16_t>(data[i + 2] << 8 | data[i + 3]);
        const std::size_t len = std::min<std::size_t>(data[i + 4], size - (i + 5));
        const std::span<const uint8_t> bytes = in.subspan(i + 5, len);
        i += 5 + len;

        test::FragmentSpec s;
        s.ipv6 = (op & 0x80) != 0;
        s.id = id & 0x07;
        if (s.ipv6) s.srcIP = {0xfd}, s.dstIP = {0xfd, 1};
        s.srcIP[s.ipv6 ? 15 : 3] = static_cast<uint8_t>(op & 0x03);
        now += int64_t{(op >> 2) & 0x07} * 5'000'000'000;
        const auto frame = test::fragmentFrame(s, uint32_t{off & 0x1FFFu} * 8, (off & 0x8000) != 0, bytes);
        net::decodePacket(frame, p);
        if (r.take(p, now, d)) {
            check(d.payload.size() + 8 <= limits.maxDatagram);
            walk(d.payload);
        }
        const auto& k = r.counters();
        check(k.bytesHeld <= limits.memoryCap);
        check(k.held != 0 || k.bytesHeld == 0);
    }
    return 0;
}
