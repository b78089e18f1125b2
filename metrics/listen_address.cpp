/*
 * Turns the text of a listen option into a checked numeric address and port, and formats such an
 * address back to text. Parsing first splits host from port by the form of the text, then checks
 * the host with inet_pton, and the port last, so a bad host is reported before a bad port.
 */
#include "metrics/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kestrova::metrics {

namespace {

// Digits only, 1..65535: unlike the watched port, nothing after the digits is
// tolerated, since a typo here would open a socket somewhere unexpected.
bool readPort(std::string_view s, uint16_t& port) {
    // Five digits at most keep `v` within 99999, so the sum cannot overflow before the range
    // check; "00080" reads as 80, "000080" is refused.
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

Error parseListenAddress(std::string_view text, ListenAddress& out) {
    const std::string shown(text);
    auto failWith = [&](std::string why) { return Error("invalid --metrics value \"" + shown + "\": " + why); };
    if (text.empty()) return failWith("expected [ADDR:]PORT");

    ListenAddress a;
    std::string_view portText;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return failWith("missing ']' after the IPv6 address");
        a.host = std::string(text.substr(1, close - 1));
        a.ipv6 = true;
        std::string_view rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return failWith("expected ':PORT' after the IPv6 address");
        portText = rest.substr(1);
        in6_addr tmp{};
        if (a.host.empty() || inet_pton(AF_INET6, a.host.c_str(), &tmp) != 1)
            return failWith("\"" + a.host + "\" is not a numeric IPv6 address");
    } else {
        // The last colon splits the text, so a bare "::1" leaves ":" as host and gets the hint
        // about brackets below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            a.host = defaultMetricsHost;
            portText = text;
        } else {
            a.host = std::string(text.substr(0, colon));
            portText = text.substr(colon + 1);
            if (a.host.find(':') != std::string::npos)
                return failWith("an IPv6 address goes in brackets: [ADDR]:PORT");
            in_addr tmp{};
            if (a.host.empty() || inet_pton(AF_INET, a.host.c_str(), &tmp) != 1)
                return failWith("\"" + a.host + "\" is not a numeric IPv4 address");
        }
    }
    if (!readPort(portText, a.port)) return failWith("port must be a number from 1 to 65535");
    // `out` is written only here, so a failed parse leaves the caller's value untouched.
    out = std::move(a);
    return {};
}

std::string listenAddressText(const ListenAddress& a) {
    // The brackets keep the colons of an IPv6 host apart from the one before the port.
    const std::string host = a.ipv6 ? "[" + a.host + "]" : a.host;
    return host + ":" + std::to_string(a.port);
}

}  // namespace kestrova::metrics
