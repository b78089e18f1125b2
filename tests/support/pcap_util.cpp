/*
 * Reads capture files through libpcap into Ethernet frames and writes such frames back to a file.
 * On reading, the link type is checked once for the file, then each record is copied and, where
 * needed, given an Ethernet header. Failures come back as text, not as exceptions, and the libpcap
 * handles are closed by their owning pointers on every return path.
 */
#include "support/pcap_util.hpp"

#include <pcap/pcap.h>

#include <cstring>
#include <memory>

namespace kestrova::test {
namespace {

constexpr int linkEthernet = 1;     // DLT_EN10MB
constexpr int linkRaw = 101;        // LINKTYPE_RAW (DLT_RAW differs between platforms)
constexpr int linkRawAlt = 12;      // DLT_RAW on Linux
constexpr int linkIPv4 = 228;
constexpr int linkIPv6 = 229;
constexpr int linkSLL = 113;        // DLT_LINUX_SLL
constexpr int linkSLL2 = 276;       // DLT_LINUX_SLL2

std::vector<uint8_t> withEthernet(uint16_t etherType, const uint8_t* p, std::size_t n) {
    std::vector<uint8_t> f(14 + n, 0);
    f[12] = static_cast<uint8_t>(etherType >> 8);
    f[13] = static_cast<uint8_t>(etherType);
    if (n) std::memcpy(f.data() + 14, p, n);
    return f;
}

// Turns one captured record into an Ethernet frame; false when it cannot.
bool toEthernet(int link, const uint8_t* p, std::size_t n, std::vector<uint8_t>& out) {
    switch (link) {
        case linkEthernet: out.assign(p, p + n); return true;
        case linkSLL:
            // The cooked header is 16 bytes with the protocol in its last two; a record of exactly
            // 16 yields a frame with no payload.
            if (n < 16) return false;
            out = withEthernet(static_cast<uint16_t>((p[14] << 8) | p[15]), p + 16, n - 16);
            return true;
        case linkSLL2:
            // Here the header is 20 bytes and the protocol comes first.
            if (n < 20) return false;
            out = withEthernet(static_cast<uint16_t>((p[0] << 8) | p[1]), p + 20, n - 20);
            return true;
        case linkRaw:
        case linkRawAlt:
        case linkIPv4:
        case linkIPv6: {
            if (n < 1) return false;
            // The IP version is the top half of the first byte: 0x60 gives IPv6, 0x45 gives IPv4.
            // Anything other than 6 is labelled IPv4, whatever the link type says.
            const uint16_t et = (p[0] >> 4) == 6 ? 0x86DD : 0x0800;
            out = withEthernet(et, p, n);
            return true;
        }
        default: return false;
    }
}

// Keep this list in step with the switch in toEthernet. A type accepted here but unknown there
// would have all its records skipped, and the read would end without an error.
bool supported(int link) {
    return link == linkEthernet || link == linkSLL || link == linkSLL2 || link == linkRaw || link == linkRawAlt ||
           link == linkIPv4 || link == linkIPv6;
}

struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
struct DumperCloser {
    void operator()(pcap_dumper_t* d) const { pcap_dump_close(d); }
};

}  // namespace

PcapRead readPcap(const std::string& path) {
    PcapRead r;
    char err[PCAP_ERRBUF_SIZE] = {};
    // Asks libpcap for nanosecond times; it scales files stored in microseconds, so one formula
    // below serves both.
    std::unique_ptr<pcap_t, PcapCloser> p(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, err));
    if (!p) {
        r.error = err;
        return r;
    }
    // Stored before the check, so a caller can see which type was refused.
    r.linkType = pcap_datalink(p.get());
    if (!supported(r.linkType)) {
        r.error = "unsupported link type " + std::to_string(r.linkType);
        return r;
    }
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int rc;
    // The data pointer is only good until the next call, which is why toEthernet copies the bytes.
    // The loop ends on end of file as well as on a read error.
    while ((rc = pcap_next_ex(p.get(), &h, &data)) == 1) {
        PcapFrame f;
        f.tsNanos = static_cast<int64_t>(h->ts.tv_sec) * 1'000'000'000 + h->ts.tv_usec;  // nano precision
        f.origLen = h->len;
        if (!toEthernet(r.linkType, data, h->caplen, f.bytes)) continue;  // a record too short for its header
        r.frames.push_back(std::move(f));
    }
    // Frames read before the error stay in the result, so a damaged file can return both frames
    // and an error.
    if (rc == -1) r.error = pcap_geterr(p.get());
    return r;
}

std::string writePcap(const std::string& path, const std::vector<PcapFrame>& frames) {
    // No capture is opened: this handle only supplies the link type and snap length for the file
    // header. It is declared before the dumper, so it is closed after it.
    std::unique_ptr<pcap_t, PcapCloser> dead(pcap_open_dead(linkEthernet, 262144));
    if (!dead) return "pcap_open_dead failed";
    std::unique_ptr<pcap_dumper_t, DumperCloser> d(pcap_dump_open(dead.get(), path.c_str()));
    if (!d) return pcap_geterr(dead.get());
    for (const auto& f : frames) {
        pcap_pkthdr h{};
        h.ts.tv_sec = static_cast<time_t>(f.tsNanos / 1'000'000'000);
        // Digits below a microsecond are dropped: a remainder of 123'456'789 ns is stored as
        // 123456.
        h.ts.tv_usec = static_cast<suseconds_t>((f.tsNanos % 1'000'000'000) / 1000);
        h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
        // An origLen of 0 means the frame was not cut, so its own size is used.
        h.len = f.origLen ? f.origLen : h.caplen;
        pcap_dump(reinterpret_cast<u_char*>(d.get()), &h, f.bytes.data());
    }
    // pcap_dump returns nothing, so a failed write of buffered data is looked for here.
    if (pcap_dump_flush(d.get()) != 0) return "flushing " + path + " failed";
    return {};
}

std::string writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, int64_t startNanos) {
    std::vector<PcapFrame> fs;
    fs.reserve(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The 1 ms step is a whole number of microseconds and survives the rounding on write;
        // frame 2 gets startNanos + 2'000'000.
        fs.push_back(PcapFrame{startNanos + static_cast<int64_t>(i) * 1'000'000, 0, frames[i]});
    }
    return writePcap(path, fs);
}

}  // namespace kestrova::test
