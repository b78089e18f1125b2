// The watched ports as an operator writes them, on the monitor's command line and
// the replay tool's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "record/capture_event.h"

namespace kestrova {

// Parses one port: decimal digits only (leading zeros allowed), 1-65535, after
// optional blanks (spaces, tabs); false for anything else, text after the digits
// included.
bool tryParsePort(const std::string& text, uint16_t& port);

// Most ports one monitor watches: what the kernel program filters on at once.
inline constexpr std::size_t maxPorts = MAX_WATCHED_PORTS;

// A comma-separated list of ports ("7165,7175"), each by tryParsePort's rules, at
// most maxPorts of them; a port named twice counts once. An empty item fails, as
// does any other separator. The error reads "Invalid port: <the whole text>" or the
// too-many message.
Error parsePortList(const std::string& text, std::vector<uint16_t>& ports);

}  // namespace kestrova
