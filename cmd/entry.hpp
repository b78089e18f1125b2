// Command line and signal handling of the kestrova binary.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.hpp"

namespace kestrova {

// Parses the port argument; ends the process with "Invalid port: %s" on any failure.
uint16_t parsePort(const std::string& text);

// Same rules without ending the process: false on failure.
bool tryParsePort(const std::string& text, uint16_t& port);

// Blocks SIGINT and SIGTERM for the whole process, creates the root context and
// starts the signal task that cancels it on the first of them. Later signals stay
// pending and are absorbed: they never end the process by default action.
// Must be called before any other thread is started.
Context& cancelContextOnTermination();

}  // namespace kestrova
