/*
 * Reads the options that precede the port into a ServiceOptions and builds the usage and help
 * texts. Parsing neither prints nor exits: the outcome goes back as an index or -1 with a message,
 * and the caller decides what to do with it. Option names are spelled out separately in the
 * parser, the short usage and the long help, so changing one means editing all three.
 */
#include "cmd/service_options.hpp"

#include <string_view>

namespace kestrova {

// Options are stored in `out` as they are met, so after -1 those read before the bad one stay set.
// For `kestrova --metrics 9165 --headless 7165`, index 2 is consumed as the value, `--headless` is
// read at 3, and 4 is returned.
int parseServiceOptions(int argc, const char* const* argv, ServiceOptions& out, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Tested before the unknown-option branch, which would otherwise reject it. When "--" is
        // the last argument the result equals argc, so the index must be checked before it is
        // used.
        if (a == "--") return i + 1;
        if (a == "-h" || a == "--help") {
            // Parsing goes on after a help request, so a bad option later on still gives -1 with
            // `help` already set.
            out.help = true;
            continue;
        }
        // "-h" has to be matched above, because this test takes anything without a leading "--",
        // even an empty argument, as the port.
        if (a.size() < 2 || a.substr(0, 2) != "--") return i;  // the port
        if (a == "--headless") {
            out.headless = true;
            continue;
        }
        std::string_view value;
        if (a == "--metrics") {
            if (i + 1 >= argc) {
                error = "--metrics needs a value: [ADDR:]PORT";
                return -1;
            }
            // The next argument is taken whatever it looks like: in `--metrics --headless 7165`
            // the address parser is given "--headless".
            value = argv[++i];
        } else if (a.substr(0, 10) == "--metrics=") {
            // With nothing after the "=", this yields an empty view, which is left to the address
            // parser to judge.
            value = a.substr(10);
        } else {
            error = "unknown option: " + std::string(a);
            return -1;
        }
        auto at = metrics::parseListenAddress(value, error);
        if (!at) return -1;
        // A repeated `--metrics` replaces the earlier address, so the last one wins.
        out.metrics = *at;
    }
    return i;
}

std::string usageText(const char* prog) {
    std::string u = "Usage: ";
    u += prog;
    u += " <port>\n";
    u += "       ";
    u += prog;
    u += " [--metrics [ADDR:]PORT] [--headless] <port>\n";
    u += "  --metrics [ADDR:]PORT  serve Prometheus metrics at /metrics (default address 127.0.0.1)\n";
    u += "  --headless             run without the dashboard (for a service manager)\n";
    u += "  -h, --help             describe the modes and options";
    return u;
}

const char* serviceModesHelp() {
    // A raw string keeps line breaks and indentation exactly as typed; a closing parenthesis
    // followed directly by a double quote would end it early.
    return R"(MODES
    kestrova <port>
        The dashboard in this terminal. Ctrl-C, SIGINT or SIGTERM end it.

    kestrova --metrics [ADDR:]PORT <port>
        The dashboard, and the same figures served over HTTP at
        http://ADDR:PORT/metrics in the Prometheus text exposition format.

    kestrova --headless --metrics [ADDR:]PORT <port>
        A service: no dashboard, nothing read from or drawn on a terminal, the
        figures at /metrics. Meant for a service manager; SIGINT or SIGTERM end
        it. The start-up lines and any log go to standard output and error.

    kestrova --headless <port>
        The same without the endpoint (with KV_DEBUG=1 the debug log is the
        only output of the analysis).

OPTIONS
    Options come before the port; "--" ends them.

    --metrics [ADDR:]PORT
        Serve /metrics on PORT (1-65535). ADDR is a numeric IPv4 address or a
        numeric IPv6 address in brackets ([::1]:9165); without it the endpoint
        listens on 127.0.0.1 only. Use 0.0.0.0 or [::] to let other hosts
        scrape; the endpoint has no authentication, so restrict it by firewall.
        The endpoint is bound before the capture starts: a port in use ends
        start-up with status 1 and nothing attached. A scrape never holds up
        the capture: a few connections at a time, each closed after 10 s idle.

    --headless
        Run without the dashboard.

    -h, --help
        Print this text and exit with status 0.

METRICS
    Process: kestrova_ring_records_total, kestrova_ring_dropped_records_total,
    kestrova_payload_bytes_total, kestrova_stream_bytes_total,
    kestrova_frames_total, kestrova_data_packets_total,
    kestrova_control_messages_total{response}, kestrova_tssc_decode_errors_total{kind},
    kestrova_tcp_directions, kestrova_build_info{version}, and more.
    Per connection direction {publisher, subscriber}: data packets,
    measurements, last data packet time, last latency, a latency histogram
    (1 ms to 30 s), latency validity with a reason, state. A connection's
    series go 5 minutes after it ends; at most 4096 directions are reported.

ENVIRONMENT
    KV_DEBUG=1 writes /tmp/kestrova-debug.log in every mode.

EXIT STATUS
    0 after SIGINT, SIGTERM or Ctrl-C; 1 on a command-line or start-up
    failure (bad option or address, metrics port in use, BPF load failure).
)";
}

std::string helpText(const char* prog) {
    std::string h = "NAME\n    kestrova - passive monitor for STTP (IEEE 2664) traffic\n\nSYNOPSIS\n    ";
    h += prog;
    h += " [--metrics [ADDR:]PORT] [--headless] <port>\n\n";
    // The trailing blank line separates this section from MODES, which follows directly.
    h += "DESCRIPTION\n"
         "    Copies every received IPv4/TCP frame of <port> on each interface that is up\n"
         "    and not a loopback (XDP, generic mode; frames pass unchanged), reassembles\n"
         "    both directions, cuts STTP frames and measures the latency of the\n"
         "    measurements in the data packets. Needs root, or CAP_BPF, CAP_PERFMON and\n"
         "    CAP_NET_ADMIN.\n\n";
    h += serviceModesHelp();
    return h;
}

}  // namespace kestrova
