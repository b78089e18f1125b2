// Where the metrics endpoint listens: the value of the `--metrics` option.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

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
// make start-up depend on a resolver) into `out`. The error is a sentence that names
// the offending text.
Error parseListenAddress(std::string_view text, ListenAddress& out);

// "127.0.0.1:9165" or "[::1]:9165".
std::string listenAddressText(const ListenAddress& a);

}  // namespace kestrova::metrics
