// Hostile TSSC streams: the input is cut into packets at every 0xFE 0xFE pair (so
// the fuzzer can build multi-packet sequences), and all packets go to one decoder,
// as a live sequence does. Decoding must end in a result, an error or OutOfRange,
// never a crash, undefined behaviour or runaway memory.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tssc/Decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dec = kestrova::tssc::NewDecoder();
    std::span<const uint8_t> in(data, size);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= in.size(); i++) {
        const bool cut = i + 1 < in.size() && in[i] == 0xFE && in[i + 1] == 0xFE;
        if (!cut && i != in.size()) continue;
        dec->SetBuffer(in.subspan(start, i - start));
        try {
            int32_t id;
            int64_t ts;
            uint32_t flags;
            float v;
            kestrova::tssc::TryResult r;
            while ((r = dec->TryGetMeasurement(id, ts, flags, v)).more) {
            }
            if (r.err) {
                (void)r.err.text();
                return 0;  // the caller drops a decoder after an error
            }
        } catch (const kestrova::tssc::OutOfRange&) {
            return 0;
        }
        start = i + 2;
        i++;
    }
    return 0;
}
