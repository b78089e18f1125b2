// Control responses are outside bytes: any body must give either no line or one line
// made of a time text, a tab and a message, and must never read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sttp/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> body(data, size);
    kestrova::captureBaseTimes(body);
    auto line = kestrova::interpretSTTPBody(body, 1740837909LL * 1000000000LL);
    if (line && line->find('\t') == std::string::npos) std::abort();
    if (line && size < 2) std::abort();
    return 0;
}
