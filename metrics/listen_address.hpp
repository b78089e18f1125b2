// Where the metrics endpoint listens: the value of the `--metrics` option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::metrics {

struct ListenAddress {
    std::string host;  // numeric: "127.0.0.1", "0.0.0.0", "::1", "::"
    uint16_t port = 0;
    bool ipv6 = false;
    bool operator==(const ListenAddress&) const = default;
};

// The endpoint answers on loopback unless told otherwise: figures about a host's
// traffic are not for every network it is on.
inline constexpr const char* defaultMetricsHost = "127.0.0.1";

// Reads "PORT", "IPV4:PORT" or "[IPV6]:PORT" (numeric addresses only: a name would
// make start-up depend on a resolver). On failure returns nothing and sets `error`
// to a sentence that names the offending text.
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string& error);

// "127.0.0.1:9165" or "[::1]:9165".
std::string listenAddressText(const ListenAddress& a);

}  // namespace kestrova::metrics
