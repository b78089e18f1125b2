#include "record/record.hpp"

#include <algorithm>
#include <cstring>

#include "core/keyed_hash.hpp"
#include "core/task.hpp"
#include "core/timefmt.hpp"
#include "diag/debug.hpp"

namespace kestrova {

bool DuplicateFilter::copy(std::span<const uint8_t> frame, std::size_t tagBytes, uint32_t ifindex, int64_t monoNs) {
    if (frame.size() < macBytes + tagBytes) return false;
    // The frame as if untagged: its addresses, then what follows the tags.
    const auto rest = frame.subspan(macBytes + tagBytes);
    // The addresses are folded in with a multiply each rather than hashed again: the
    // entries stay as small as they were, and the scan over them as quick.
    uint64_t dst;
    uint32_t src;
    std::memcpy(&dst, frame.data(), 8);
    std::memcpy(&src, frame.data() + 8, 4);
    const uint64_t hash = keyedHash(rest.first(std::min(rest.size(), hashedBytes))) ^
                          (dst * 0x9E3779B97F4A7C15ull) ^ (uint64_t{src} * 0xC2B2AE3D27D4EB4Full);
    const auto len = static_cast<uint32_t>(rest.size());
    bool dup = false;
    for (const Seen& s : seen_) {
        if (s.used && s.hash == hash && s.len == len && s.ifindex != ifindex && monoNs - s.monoNs <= maxAgeNs) {
            dup = true;
            break;
        }
    }
    // A copy is remembered too: a frame that crosses two bridges is captured three
    // times, and each later copy matches one of the earlier ones.
    seen_[next_] = Seen{hash, len, ifindex, monoNs, true};
    next_ = (next_ + 1) % window;
    return dup;
}

void DuplicateFilter::vlanInterface(uint32_t ifindex, std::span<const uint16_t> ids) {
    VlanInterface v;
    v.ifindex = ifindex;
    v.count = static_cast<uint8_t>(std::min<std::size_t>(ids.size(), v.ids.size()));
    std::copy_n(ids.begin(), v.count, v.ids.begin());
    std::erase_if(vlanInterfaces_, [&](const VlanInterface& o) { return o.ifindex == ifindex; });
    if (v.count > 0) vlanInterfaces_.push_back(v);
}

void learnVlanInterfaces(DuplicateFilter& dups, const std::vector<std::pair<uint32_t, std::string>>& attached,
                         const VlanLookup& lookup) {
    const auto isAttached = [&](const std::string& name) {
        return std::any_of(attached.begin(), attached.end(), [&](const auto& a) { return a.second == name; });
    };
    for (const auto& [ifindex, name] : attached) {
        // Innermost first while walking up; two levels at most, as the capture
        // program reads no deeper stack.
        std::array<uint16_t, 2> ids{};
        std::size_t n = 0;
        std::string at = name;
        while (n < ids.size()) {
            const std::optional<VlanLink> link = lookup(at);
            if (!link) break;
            ids[n++] = link->id;
            if (isAttached(link->parent)) {
                std::reverse(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
                dups.vlanInterface(ifindex, std::span<const uint16_t>(ids.data(), n));
                break;
            }
            at = link->parent;
        }
    }
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, DuplicateFilter* dups,
                   WireClock* wire) {
    tcp_event_hdr hdr;
    if (!readRecordHeader(record, hdr)) return false;
    // Compared as sizes, never as header + pkt_len, which could wrap on a 32-bit size_t.
    if (hdr.pkt_len > record.size() - TCP_EVENT_HEADER_SIZE) return false;
    const auto frame = record.subspan(TCP_EVENT_HEADER_SIZE, hdr.pkt_len);
    const uint32_t ifindex = hdr.ifindex;

    net::Packet pkt;
    net::decodePacket(frame, pkt);
    if (!pkt.hasNet) return false;
    const bool udp = pkt.isUDP || pkt.isFragment;
    if (!udp && (!pkt.hasTransport || !pkt.isTCP)) return false;
    if (dups) {
        const std::size_t tagBytes = 4u * pkt.net.vlanCount;
        if (dups->copy(frame, tagBytes, ifindex, at.monoNs)) {
            dbgAdd(dbgDuplicateRecords);
            return false;
        }
        // The tags the kernel took off before this interface saw the frame go back in
        // front of any it still carries; a stack deeper than two keeps its outer two,
        // as the capture program reads no more.
        if (dups->anyVlanInterface()) {
            const std::span<const uint16_t> taken = dups->vlansOf(ifindex);
            if (!taken.empty()) {
                std::array<uint16_t, 4> ids{};
                std::size_t n = 0;
                for (uint16_t id : taken) ids[n++] = id;
                for (uint8_t i = 0; i < pkt.net.vlanCount; ++i) ids[n++] = pkt.net.vlanIds[i];
                pkt.net.vlanCount = static_cast<uint8_t>(std::min<std::size_t>(n, 2));
                pkt.net.vlanIds = {ids[0], ids[1]};
            }
        }
    }

    const uint64_t stamp = hdr.wire_tai_ns;
    at.wireNs = stamp == 0 ? 0 : wire ? wire->map(stamp) : static_cast<int64_t>(stamp);

    if (udp) {
        sink.onUDP(pkt, at);
        return true;
    }
    dbgAdd(dbgRingPackets);
    if (!pkt.tcp.Payload.empty()) {
        dbgAdd(dbgWithPayload);
        dbgAdd(dbgPayloadBytes, static_cast<int64_t>(pkt.tcp.Payload.size()));
    }
    sink.onTCP(pkt, at);
    return true;
}

RecordLoop::RecordLoop(RecordSink& sink, WireClock& wire, DuplicateFilter* dups, int64_t startMonoNs)
    : sink_(sink), wire_(wire), dups_(dups), lastIdle_(startMonoNs) {
    wire_.refresh();
}

void RecordLoop::onRecord(std::span<const uint8_t> record, CaptureTime at) {
    dropOnAllocFailure([&] { processRecord(record, sink_, at, dups_, &wire_); });
}

void RecordLoop::afterRead(CaptureTime at) {
    if (at.monoNs - lastIdle_ < idleCheckInterval) return;
    lastIdle_ = at.monoNs;
    wire_.refresh();
    sink_.onIdle(at);
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at, WireClock& wire) {
    return processRecord(record, sink, at, nullptr, &wire);
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink, CaptureTime at) {
    return processRecord(record, sink, at, nullptr);
}

bool processRecord(std::span<const uint8_t> record, RecordSink& sink) { return processRecord(record, sink, captureNow()); }

bool readRecordHeader(std::span<const uint8_t> record, tcp_event_hdr& hdr) {
    if (record.size() < TCP_EVENT_HEADER_SIZE) return false;
    std::memcpy(&hdr, record.data(), sizeof hdr);  // the ring gives no alignment for a copy
    return true;
}

void writeRecordHeader(std::span<uint8_t> record, uint32_t pktLen, RecordStamp stamp) {
    tcp_event_hdr hdr{};
    hdr.pkt_len = pktLen;
    hdr.ifindex = stamp.ifindex;
    hdr.wire_tai_ns = stamp.wireNs;
    std::memcpy(record.data(), &hdr, sizeof hdr);
}

std::vector<uint8_t> makeRecord(std::span<const uint8_t> frame, RecordStamp stamp) {
    std::vector<uint8_t> r(TCP_EVENT_HEADER_SIZE + frame.size());
    writeRecordHeader(r, static_cast<uint32_t>(frame.size()), stamp);
    if (!frame.empty()) std::memcpy(r.data() + TCP_EVENT_HEADER_SIZE, frame.data(), frame.size());
    return r;
}

}  // namespace kestrova
