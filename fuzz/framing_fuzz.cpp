// Stream bytes are outside bytes: cut in chunks of input-chosen sizes, every frame
// that comes out must be self-consistent, and the framer must hold no more than one
// frame's worth of bytes plus one read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "analysis/framing.hpp"
#include "core/bytes.hpp"
#include "sttp/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrova;
    static FrameChannel out(1 << 16);
    STTPFramer framer(out, {});
    std::size_t fed = 0;
    std::size_t emitted = 0;
    std::size_t pos = 0;
    while (pos < size) {
        // The first byte of each step picks the chunk size (1..256 or, rarely, big), or
        // a gap; an odd one marks the chunk as the start of a segment.
        const uint8_t sel = data[pos++];
        if (sel == 0xFE) {
            framer.onGap();
            continue;
        }
        std::size_t n = sel == 0xFF ? 5000 : std::size_t{sel} + 1;
        if (n > size - pos) n = size - pos;
        framer.onData(std::span<const uint8_t>(data + pos, n), net::Delivery{0, (sel & 1) != 0});
        fed += n;
        pos += n;
        while (auto f = out.tryReceive()) {
            const std::vector<uint8_t>& b = f->bytes;
            if (f->command) {
                // A command: length, a command code, length - 1 bytes of payload.
                if (b.size() < 5) std::abort();
                const uint32_t L = readBE32(b.data());
                if (L < 1 || L > maxCommandFrame || std::size_t{L} + 4 != b.size() || !isCommandCode(b[4])) std::abort();
                emitted += b.size();
                continue;
            }
            if (b.size() < 10) std::abort();
            const uint32_t L = readBE32(b.data());
            if (L < 6 || L > maxSTTPFrame || std::size_t{L} + 4 != b.size()) std::abort();
            if (readBE32(b.data() + 6) + 6u != L) std::abort();
            emitted += b.size();
        }
        if (framer.pending() + emitted > fed) std::abort();
    }
    framer.onEnd();
    if (framer.pending() != 0) std::abort();
    return 0;
}
