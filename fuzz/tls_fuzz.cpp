// TLS handshake bytes are outside bytes: cut in chunks of input-chosen sizes (with
// gaps), the reader must never hold more than its bound, must learn only printable,
// bounded text, and once stopped must take nothing more. The same bytes through a
// framer must never be framed when they start as TLS.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "analysis/framing.hpp"
#include "tls/handshake.hpp"

namespace {

bool printable(const std::string& s, std::size_t max) {
    if (s.size() > max) return false;
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrova;
    static FrameChannel out(1 << 16);
    tls::HandshakeReader reader;
    STTPFramer framer(out, {});
    std::size_t pos = 0;
    bool first = true;
    bool startsAsTls = false;
    while (pos < size) {
        // The first byte of each step picks the chunk size (1..254 or, rarely, big), or
        // a gap.
        const uint8_t sel = data[pos++];
        if (sel == 0xFE) {
            reader.gap();
            framer.onGap();
            continue;
        }
        std::size_t n = sel == 0xFF ? 5000 : std::size_t{sel} + 1;
        if (n > size - pos) n = size - pos;
        const std::span<const uint8_t> chunk(data + pos, n);
        if (first && n >= tls::startProbeBytes)
            startsAsTls = tls::classifyStart(chunk) == tls::StartVerdict::Tls;
        first = first && n == 0;
        const bool wasStopped = reader.stopped();
        const bool learned = reader.feed(chunk);
        if (wasStopped && learned) std::abort();
        if (reader.held() > tls::maxHandshakeMessage) std::abort();
        if (reader.stopped() && reader.held() != 0) std::abort();
        framer.onData(chunk, net::Delivery{0, true});
        pos += n;
    }
    const tls::Learned& l = reader.learned();
    if (!printable(l.serverName, tls::maxServerName)) std::abort();
    if (!printable(l.certificateSubject, 256)) std::abort();
    if (l.clientHello && l.serverHello) std::abort();
    if (startsAsTls && (framer.tls() == nullptr || out.size() != 0)) std::abort();
    while (out.tryReceive()) {
    }
    framer.onEnd();
    return 0;
}
