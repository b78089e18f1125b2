// The options that turn the monitor into a service: `--metrics [ADDR:]PORT` and
// `--headless`, given before the port. Kept apart from the port parsing so that a
// fuller option parser can take them over as they are.
#pragma once

#include <optional>
#include <string>

#include "metrics/listen_address.hpp"

namespace kestrova {

struct ServiceOptions {
    bool headless = false;                          // no dashboard, nothing on the terminal
    std::optional<metrics::ListenAddress> metrics;  // serve /metrics here
    bool help = false;                              // -h or --help was given
};

// Reads argv[1..] up to the first argument that is not an option. Returns the index
// of that argument (the port; argc when there is none), or -1 with `error` set for an
// unknown option or a bad value. "--" ends the options. A lone "-" and anything that
// starts with a single "-" (such as "-1") is the port argument, whose own check
// rejects it as today.
int parseServiceOptions(int argc, const char* const* argv, ServiceOptions& out, std::string& error);

// "Usage: <prog> <port>" and, below it, the options in short.
std::string usageText(const char* prog);

// What the service options do, in the manner of a manual page section: the modes,
// the options, the exit statuses. The one text for every help output to include.
const char* serviceModesHelp();

// The whole --help page.
std::string helpText(const char* prog);

}  // namespace kestrova
