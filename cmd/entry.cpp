#include "cmd/entry.hpp"

#include <net/if.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/exit.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "metadata/metadata.hpp"
#include "tui/terminal.hpp"

namespace kestrova {

namespace {

// valueName steers the parser as well as the help: null makes "--name=value" an error, anything
// else makes the parser take the next argument when no "=" was given. An error returned by apply
// ends the parse.
struct OptionSpec {
    const char* longName;   // without the leading "--"
    char shortName;         // 0: no short form
    const char* valueName;  // nullptr: a flag without a value
    const char* help;
    // Applies the option (`value` is empty for a flag).
    Error (*apply)(CommandLine& cl, const std::string& value);
};

const OptionSpec optionTable[] = {
    {"help", 'h', nullptr, "show this help and exit",
     [](CommandLine& cl, const std::string&) {
         cl.action = CommandLine::Action::Help;
         return Error();
     }},
    {"version", 0, nullptr, "show the version and exit",
     [](CommandLine& cl, const std::string&) {
         cl.action = CommandLine::Action::Version;
         return Error();
     }},
    {"metrics", 0, "[ADDR:]PORT", "serve Prometheus metrics at /metrics (default address 127.0.0.1)",
     [](CommandLine& cl, const std::string& value) {
         metrics::ListenAddress at;
         if (Error e = metrics::parseListenAddress(value, at)) return e;
         cl.options.metrics = at;
         return Error();
     }},
    {"headless", 0, nullptr, "run without the dashboard (for a service manager)",
     [](CommandLine& cl, const std::string&) {
         cl.options.headless = true;
         return Error();
     }},
    {"idle-timeout", 0, "SECONDS", "end a TCP direction that carries nothing for this long (default 120)",
     [](CommandLine& cl, const std::string& value) {
         uint32_t v = 0;
         bool digits = !value.empty();
         for (char c : value) {
             if (c < '0' || c > '9') {
                 digits = false;
                 break;
             }
             if (v <= maxIdleTimeoutSeconds) v = v * 10 + static_cast<uint32_t>(c - '0');
         }
         if (!digits || v == 0 || v > maxIdleTimeoutSeconds)
             return Error("invalid idle timeout: " + value + " (whole seconds, 1-" +
                          std::to_string(maxIdleTimeoutSeconds) + ")");
         cl.options.idleTimeoutSeconds = v;
         return Error();
     }},
    {"interface", 'i', "NAME", "capture on this interface only (repeatable; default: every one up)",
     [](CommandLine& cl, const std::string& value) {
         if (value.empty() || value.size() >= IF_NAMESIZE) return Error("invalid interface name: \"" + value + "\"");
         cl.options.interfaces.push_back(value);
         return Error();
     }},
    {"metadata", 0, "FILE", "name signals by this saved metadata where a session brought none",
     [](CommandLine& cl, const std::string& value) {
         if (value.empty()) return Error("invalid metadata file: \"\"");
         cl.options.metadataFile = value;
         return Error();
     }},
    {"state-dir", 0, "DIR", "keep each session's newest cache and metadata here across restarts",
     [](CommandLine& cl, const std::string& value) {
         if (value.empty()) return Error("invalid state directory: \"\"");
         cl.options.stateDir = value;
         return Error();
     }},
    {"udp-port", 0, "PORT", "also measure the UDP data channel to this port (repeatable)",
     [](CommandLine& cl, const std::string& value) {
         uint16_t port = 0;
         if (!tryParsePort(value, port)) return Error("invalid UDP port: " + value);
         auto& ports = cl.options.udpPorts;
         if (std::find(ports.begin(), ports.end(), port) != ports.end()) return Error();
         if (ports.size() >= maxPorts)
             return Error("too many UDP ports: at most " + std::to_string(maxPorts));
         ports.push_back(port);
         return Error();
     }},
    {"promisc", 0, nullptr, "put the capture interfaces in promiscuous mode while running",
     [](CommandLine& cl, const std::string&) {
         cl.options.promisc = true;
         return Error();
     }},
};

// Matches the whole name only, so an abbreviation such as "--metric" is unknown. The pointer
// refers to the static table and stays valid for the whole process; null means no such option.
const OptionSpec* findLong(const std::string& name) {
    for (const auto& o : optionTable)
        if (name == o.longName) return &o;
    return nullptr;
}

// Rows without a short form hold 0 and are skipped, so they can never match.
const OptionSpec* findShort(char c) {
    for (const auto& o : optionTable)
        if (o.shortName != 0 && c == o.shortName) return &o;
    return nullptr;
}

// "-1" and "-" are ports (invalid ones, reported as such), not options.
bool looksLikeOption(const std::string& a) {
    // A bare "--" passes this test too, which is why the parser checks for it before calling here.
    return a.size() >= 2 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// Starts from a fresh CommandLine, so options applied before the error are dropped and the caller
// sees only defaults beside the message.
CommandLine failed(std::string message) {
    CommandLine cl;
    cl.action = CommandLine::Action::Error;
    cl.error = std::move(message);
    return cl;
}

}  // namespace

// The loop leaves i at the port list. For "kestrova --headless --metrics 9165 7165", i = 1 applies
// the flag, i = 2 takes the argument at 3 as its value, and the loop stops at i = 4, where "7165"
// is read as the ports.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    // With an empty vector, i = 1 is already past the end, so the result is the usage error under
    // this fallback name.
    const std::string program = args.empty() ? std::string("kestrova") : args[0];
    const std::string hint = " (see '" + program + " --help')";
    CommandLine cl;
    size_t i = 1;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            // Steps over the "--" itself, so the next argument is read as the port list even when
            // it begins with a dash.
            ++i;
            break;
        }
        if (!looksLikeOption(a)) break;
        const OptionSpec* option = nullptr;
        std::string value;
        bool inlineValue = false;
        if (a.rfind("--", 0) == 0) {
            std::string name = a.substr(2);
            // Splits at the first "=", so the value may contain more of them. The value is copied
            // out before the name is cut: "--metrics=9165" gives "metrics" and "9165".
            if (auto eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                inlineValue = true;
            }
            option = findLong(name);
        } else if (a.size() == 2) {
            // Only a dash and one letter count as a short option. Joined forms such as "-ieth0"
            // leave option null and are reported as unknown.
            option = findShort(a[1]);
        }
        if (option == nullptr) return failed("unknown option: " + a + hint);
        // Messages about a value show the long form, even when the short one was typed: "-i"
        // without a name is reported as "--interface".
        const std::string shown = std::string("--") + option->longName;
        if (option->valueName == nullptr && inlineValue) return failed("option " + shown + " takes no value" + hint);
        if (option->valueName != nullptr && !inlineValue) {
            if (i + 1 >= args.size())
                return failed("option " + shown + " needs a value: " + shown + " " + option->valueName + hint);
            // The next argument is taken as it stands, even if it looks like an option: in
            // "--metrics --headless" the second word goes to the address parser. Advancing i here
            // keeps the loop from reading the value again as an argument.
            value = args[++i];
        }
        if (Error e = option->apply(cl, value)) return failed(e.str() + hint);
        // Help and version answer at once, whatever else the line holds.
        if (cl.action != CommandLine::Action::Run) return cl;
    }
    // Reached when the line is empty or holds nothing but options. The message is the usage line
    // itself, so the hint is left off.
    if (i >= args.size()) return failed("Usage: " + program + " <port>");
    if (Error e = parsePortList(args[i], cl.options.ports)) return failed(e.str());
    // front() needs a non-empty list, so this relies on parsePortList succeeding only when it has
    // stored at least one port.
    cl.options.port = cl.options.ports.front();
    return cl;
}

std::string usageText(const std::string& program) {
    std::string t = "Usage: " + program + " <port>\n";
    t += "       " + program + " [options] <port>[,<port>...]\n\n";
    t += "Watches the STTP traffic this host receives on TCP port <port> (1-65535; up to 16\n"
         "ports, comma-separated) over IPv4 or IPv6, untagged or VLAN-tagged, and shows it\n"
         "on a full-screen terminal dashboard. Needs root (or CAP_BPF, CAP_PERFMON and\n"
         "CAP_NET_ADMIN) and a terminal. Arguments after the port are ignored.\n\nOptions:\n";
    for (const auto& o : optionTable) {
        std::string left = o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
        left += std::string("--") + o.longName;
        if (o.valueName) left += std::string(" ") + o.valueName;
        t += "  " + left;
        t += left.size() < 22 ? std::string(22 - left.size(), ' ') : std::string("  ");
        t += o.help;
        t += '\n';
    }
    t += "\n";
    t += serviceModesHelp();
    t += "\nKeys: Tab and Shift-Tab move the focus between panes (a click focuses one too);\n"
         "arrows, PgUp/PgDn and Home/End scroll the focused pane; c switches between the\n"
         "dashboard and the connections view (every connection direction that carried data\n"
         "packets, newest activity first); s shows the signals view (every signal, i.e. point\n"
         "ID, of every direction, or of the direction at the top of the connections view when\n"
         "pressed there: stale ones first, then by latency, with rate, latest time, missing %,\n"
         "backwards count and state flag bits, and each signal's point tag, type and device\n"
         "where the session named it), s again goes back; d shows the devices view (one row per\n"
         "device of the session's metadata: signals, stale ones, missing %, worst and median\n"
         "latency, flag bits; worst first), d again goes back; Ctrl-C ends the program.\n"
         "Below 30 rows the banner shrinks to one line.\n"
         "\nEnvironment: NO_COLOR (set, not empty) turns colours off; a locale that is not UTF-8\n"
         "gets ASCII borders; TERM must name a terminal type that can move the cursor;\n"
         "KV_DEBUG=1 writes /tmp/kestrova-debug.log. See kestrova(1).\n";
    return t;
}

// A raw string, so its line breaks and indentation reach the terminal as written. Its option texts
// and limits, such as 120 and 86400, are typed by hand and do not follow the table or the
// constants; a change there has to be repeated here.
const char* serviceModesHelp() {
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
        the capture: 8 connections at a time (at most 4 from one client
        address), each closed after 10 s idle or when its request header is not
        complete 10 s after it connected. Connections without a request under
        way give way to newcomers, the one idle longest first, so holding
        connections open never locks a scraper out.

    --headless
        Run without the dashboard.

    --idle-timeout SECONDS
        A TCP direction that carries nothing for this long (default 120, at
        most 86400) ends as if evicted: its decoders give back their points
        and its connection reads state "evicted". A peer that died, a WAN
        outage or a FIN the monitor never saw leaves nothing open for ever.
        A bare ACK counts as activity.

    -i, --interface NAME
        Capture on NAME only; repeat it for several interfaces. Without it the
        monitor attaches to every interface that is up and not a loopback. An
        unknown or down interface ends start-up with status 1.

    --metadata FILE
        Name signals by this saved metadata document (the publisher's
        metadata XML, plain or GZip) wherever a session brought none of its
        own: a monitor that joined after the subscriber asked for metadata. It
        is read at start; a file that cannot be read or parsed ends start-up
        with status 1 and the reason.

    --state-dir DIR
        Keep each session's newest signal index cache and metadata in DIR, so
        a restarted monitor names the signals of sessions it joins mid-stream.
        DIR is made if missing (mode 0750); one that is not a directory or not
        writable ends start-up with status 1. The service units use
        /var/lib/kestrova.

    --udp-port PORT
        Also measure the UDP data channel whose datagrams go to PORT: a
        subscriber that asked for its data packets over UDP
        (dataChannel={localport=PORT} in its Subscribe). Repeat it for several
        ports. A port a Subscribe names is watched as soon as the monitor sees
        that Subscribe, so the option matters for a monitor that starts after
        the subscription. Each channel's data packets count as its TCP
        session's: the one between the same two hosts that asked for the
        port.

    --promisc
        Keep the capture interfaces in promiscuous mode while the monitor runs,
        as a mirror (SPAN) port or a tap needs: the frames it delivers are
        addressed to other hosts. The kernel drops the request when the
        monitor ends, however it ends; an interface that was promiscuous
        before stays so.

CAPTURE
    Several ports: kestrova 7165,7175 watches both in one monitor. The port
    argument is decimal ports (1-65535) separated by single commas, blanks
    before a port skipped, nothing else: a range (7165-7175), another
    separator or trailing text ends with "Invalid port: <argument>" and
    status 1.

    IPv4 and IPv6 (addresses shown as [addr]:port), untagged frames, one
    802.1Q tag, or an 802.1ad (or 0x9100) tag over an 802.1Q tag; deeper tag
    stacks are not captured. The VLAN ids are part of a connection's identity and are
    shown in the connections view and as the vlan label ("100", or
    "10.100" outer.inner) of the per-connection metrics of tagged traffic.
    A frame the host captures twice (a bridge port and the bridge above it)
    is measured once.

    -h, --help
        Print this text and exit with status 0.

METRICS
    Process: kestrova_ring_records_total, kestrova_ring_dropped_records_total,
    kestrova_payload_bytes_total, kestrova_stream_bytes_total,
    kestrova_frames_total, kestrova_data_packets_total,
    kestrova_control_messages_total{response}, kestrova_tssc_decode_errors_total{kind},
    kestrova_tcp_directions, kestrova_ring_duplicate_records_total,
    kestrova_build_info{version}, and more.
    Host clock, which every latency is measured against:
    kestrova_clock_synchronized, kestrova_clock_maximum_error_seconds,
    kestrova_clock_estimated_error_seconds.
    Per connection direction {publisher, subscriber[, vlan]}: data packets,
    measurements, last data packet time, last latency, a latency histogram
    (1 ms to 30 s, latencies of 0 and above), negative latencies and the most
    negative recent one, implausible timestamps, the monitor's own losses
    (gap bytes, duplicate bytes, out-of-order segments), latency validity with
    a reason, state. A connection's series go 5 minutes after it ends; at most
    4096 directions are reported.
    Per direction, from every measurement of every data packet:
    kestrova_connection_signals, kestrova_connection_signals_stale,
    kestrova_connection_measurements_missing_total,
    kestrova_connection_measurements_backwards_total,
    kestrova_connection_measurements_flagged_total (and _flagged_by_bit_total{bit});
    per signal, for the ten worst of each direction only {publisher, subscriber,
    point_tag, signal_type, device, signal}: kestrova_signal_latency_seconds,
    kestrova_signal_stale.
    Per direction whose STTP session was read: kestrova_connection_session_info
    {version, encoding, compression, transport}, kestrova_connection_subscribed,
    kestrova_connection_signal_index_cache_entries{slot, active},
    kestrova_connection_metadata_measurements{source} and _metadata_devices;
    per device named by the metadata (at most 1024, the rest counted in
    kestrova_devices_unlabelled): kestrova_device_signals, _signals_stale,
    _latency_seconds (worst), _median_latency_seconds, _measurements_total,
    _measurements_missing_total.
    A UDP data channel's series carry transport="udp", with
    kestrova_connection_buffer_blocks_total and _buffer_block_repeats_total;
    once UDP was captured: kestrova_udp_datagrams_total{outcome},
    kestrova_udp_fragments_total, _fragment_duplicates_total, _fragment_bytes,
    _datagram_overruns_total, _data_packets_dropped_total,
    _unattached_data_packets_total.

ENVIRONMENT
    KV_DEBUG=1 writes /tmp/kestrova-debug.log in every mode.

EXIT STATUS
    0 after SIGINT, SIGTERM or Ctrl-C; 1 on a command-line or start-up
    failure (bad option or address, metrics port in use, BPF load failure,
    unknown or down interface, unreadable metadata file, unusable state
    directory).
)";
}

std::string versionText() { return "kestrova " + std::string(kestrovaVersion); }

// Maps each action of the pure parser to its effect. The first three cases need no break because
// the calls that end them do not return; only Run reaches the return below.
Options parseCommandLineOrExit(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    CommandLine cl = parseCommandLine(args);
    switch (cl.action) {
        case CommandLine::Action::Help:
            std::fputs(usageText(args.empty() ? "kestrova" : args[0]).c_str(), stdout);
            exitProcess(0);
        case CommandLine::Action::Version:
            std::printf("%s\n", versionText().c_str());
            exitProcess(0);
        case CommandLine::Action::Error:
            exitOnFailure(Error(cl.error));
        case CommandLine::Action::Run:
            break;
    }
    return cl.options;
}

namespace {

Error prepareStateDir(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Error("cannot use state directory " + dir + ": " + std::strerror(errno));
        if (::mkdir(dir.c_str(), 0750) != 0)
            return Error("cannot create state directory " + dir + ": " + std::strerror(errno));
        // Exactly 0750, whatever the umask took away.
        ::chmod(dir.c_str(), 0750);
        if (::stat(dir.c_str(), &st) != 0)
            return Error("cannot use state directory " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Error("state directory " + dir + " is not a directory");
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return Error("state directory " + dir + " is not writable: " + std::strerror(errno));
    return Error();
}

}  // namespace

Error prepareSessions(const Options& opts, session::SessionOptions& out) {
    if (!opts.metadataFile.empty()) {
        meta::MetadataResult loaded;
        if (Error e = meta::loadMetadataFile(opts.metadataFile, loaded)) return e;
        if (!loaded.metadata)
            return Error(loaded.note.empty() ? "cannot read metadata file " + opts.metadataFile : loaded.note);
        out.fallbackMetadata = std::move(loaded.metadata);
    }
    if (!opts.stateDir.empty()) {
        if (Error e = prepareStateDir(opts.stateDir)) return e;
        out.stateDir = opts.stateDir;
    }
    return Error();
}

// The message is logged before the exit starts, since nothing after exitProcess runs.
void exitOnFailure(const Error& e) {
    log::critical("%v", e.str());
    exitProcess(1);
}

// Returns normally when no problem is reported; otherwise it does not return.
void requireUsableTerminal() {
    if (Error problem = tui::terminalProblem()) exitOnFailure(Error::wrap("cannot use this terminal", problem));
}

// The order matters: the mask is set first, because sigwait needs its signals blocked and the new
// thread inherits the mask at its creation. The context follows, since the thread needs its cancel
// function.
Context& cancelContextOnTermination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked here, in the main thread, so every thread started later inherits the
    // mask and only the signal task ever takes these two signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Being a function-local static, it outlasts this call, so the returned reference stays valid
    // for callers.
    static Context root;  // lives for the whole process
    auto cancel = root.cancelFunc();
    // The set and the cancel function are captured by value, because the detached thread goes on
    // after this function has returned and its locals are gone.
    std::thread([set, cancel] {
        int sig = 0;
        // sigwait returns an error number on failure and then reports no signal, so the task ends
        // without cancelling anything.
        if (sigwait(&set, &sig) != 0) return;
        // Cancel first: a blocked standard error (a full pipe, a stopped terminal)
        // must never hold up the shutdown the signal asked for.
        cancel();
        log::info("signal caught: %v", sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : strsignal(sig));
        // The signals stay blocked: a second SIGINT or SIGTERM remains pending and is
        // absorbed, so shutdown goes on undisturbed.
    }).detach();
    return root;
}

}  // namespace kestrova
