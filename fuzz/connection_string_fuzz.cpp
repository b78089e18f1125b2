// A subscriber's commands are outside bytes: the connection-string parser, the
// Subscribe reader and the message line of any command must stay bounded on any
// input, and a line must stay one line.
//
// Input: byte 0 picks the encoding (low two bits) and the command code (the rest, as
// an index into the command codes); the remaining bytes are the text, the Subscribe
// payload and the command payload all at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "sttp/session.hpp"

namespace {

constexpr uint8_t codes[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                             0x0B, 0x0C, 0x0D, 0xD0, 0xDF, 0x42, 0x80};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kestrova;
    if (size == 0) return 0;
    const auto enc = static_cast<TextEncoding>(data[0] & 3);
    const uint8_t code = codes[(data[0] >> 2) % sizeof codes];
    std::span<const uint8_t> rest(data + 1, size - 1);

    const std::string text = decodeText(rest, enc);
    if (text.size() > rest.size() * 3 + 3) std::abort();  // U+FFFD per byte at the most
    if (auto cs = parseConnectionString(text)) {
        for (const auto& [k, v] : cs->pairs) {
            if (k.empty()) std::abort();
            if (cs->get(k).has_value() == false) std::abort();
            parseBool(v);
            parseConnectionString(v);
        }
    }
    if (auto sub = parseSubscribe(rest, enc)) {
        if (sub->connectionString.size() > 64 * 1024) std::abort();
        if (sub->udpPort && *sub->udpPort == 0) std::abort();
    }
    const std::string line = commandText(code, rest, enc);
    if (line.empty() || line.find('\n') != std::string::npos || line.find('\r') != std::string::npos) std::abort();
    if (line.size() > 2048) std::abort();
    return 0;
}
