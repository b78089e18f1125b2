#include "record/ports.hpp"

#include <algorithm>

namespace kestrova {

bool tryParsePort(const std::string& text, uint16_t& port) {
    size_t i = 0;
    // Blanks before the digits are harmless ("7165, 7175" reads as meant) and always
    // were accepted; anything after them is not, so "7165-7175" or "443abc" can never
    // quietly watch a port that was not asked for.
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return false;
    // Accumulate with an early stop above 65535, so an arbitrarily long digit run can
    // never wrap back into range.
    uint32_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (v <= 65535) v = v * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

Error parsePortList(const std::string& text, std::vector<uint16_t>& ports) {
    ports.clear();
    // The message names the whole argument: a list is read as one thing, and the
    // reader sees exactly what was refused.
    const Error invalid("Invalid port: " + text);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint16_t p = 0;
        if (!tryParsePort(item, p)) {
            ports.clear();
            return invalid;
        }
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
        if (ports.size() > maxPorts) {
            ports.clear();
            return Error("Too many ports: at most " + std::to_string(maxPorts) + " can be watched");
        }
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

}  // namespace kestrova
