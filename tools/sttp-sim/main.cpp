// sttp-sim: a publisher/subscriber pair that speaks STTP framing, for trying the
// monitor on live traffic without a real publisher.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

#include "tools/sttp-sim/sim.hpp"

namespace {

using kestrova::sim::TextEncoding;

// The only state the signal handler touches. Both roles receive it by reference and look at it
// between waits, so setting it winds them down and still lets main print the summary.
std::atomic<bool> gStop{false};

// Does nothing but store to an atomic flag: a signal can arrive at almost any instruction, where
// printing, allocating or locking would not be allowed.
void onSignal(int) { gStop.store(true); }

const char* usageText =
    "usage:\n"
    "  sttp-sim publish --listen ADDR:PORT [options]      (ADDR: IPv4, or [IPv6])\n"
    "  sttp-sim publish --reverse-connect ADDR:PORT [options]\n"
    "  sttp-sim publish --write-metadata FILE [--points N] [--devices D] [--encoding E]\n"
    "                   [--utf16-bom yes|no] [--no-gzip]\n"
    "  sttp-sim subscribe --connect ADDR:PORT [options]\n"
    "  sttp-sim subscribe --reverse-listen ADDR:PORT [options]\n"
    "\n"
    "publish options:\n"
    "  --format F          compact11 | compact13 | compact17 | tssc (default compact13)\n"
    "  --rate R            data packets per second per connection (default 30)\n"
    "  --points N          measurements per data packet (default 10)\n"
    "  --devices D         the points are spread over D devices (default 1)\n"
    "  --lag-ms MS         measurement times lag the wall clock by MS (default 0)\n"
    "  --udp-split N       on a UDP data channel: each turn's points over N data packets\n"
    "                      in one datagram (default 1)\n"
    "  --udp-pad BYTES     on a UDP data channel: add a numbered BufferBlock of about\n"
    "                      BYTES to each datagram (0: none; the default)\n"
    "  --cipher-keys       on a UDP data channel: send UpdateCipherKeys (random keys)\n"
    "                      after the signal index cache and encrypt the channel's data\n"
    "                      packets with the active key set (AES-256-CBC, PKCS#7)\n"
    "  --cache-index X     TSSC cache index: 0 | 1 | alt (default: the slot of the\n"
    "                      signal index cache in use)\n"
    "  --never-cache-index data packets never set the cache index flag\n"
    "  --reset-every K     restart the TSSC sequence every K packets (default 0 = never)\n"
    "  --extras-every N    send Notify/ConfigurationChanged/NoOP/DataStartTime every N\n"
    "                      data packets (default 0 = never)\n"
    "  --burst             send data packets as fast as the link takes them\n"
    "  --start-delay-ms MS delay between subscription and the first data packet\n"
    "  --base-lead-ms MS   compact11/13: first base time MS before the first measurement\n"
    "  --subscribe-wait-ms MS  start unasked after MS without a Subscribe command (default 1000)\n"
    "  --encoding E        utf8 | utf16le | utf16be: texts and metadata for a subscriber\n"
    "                      that defines no operational modes, and --write-metadata (default utf8)\n"
    "  --utf16-bom yes|no  UTF-16 metadata starts with a byte-order mark (default yes)\n"
    "  --no-gzip           never compress metadata or the signal index cache\n"
    "  --mixed-endian-guids  signal index cache GUIDs in the mixed-endian byte order\n"
    "  --reverse-connect ADDR:PORT  dial out to a subscriber listening there instead of\n"
    "                      listening; serves that one connection\n"
    "  --connect-wait S    retry a refused --reverse-connect for S seconds (default 10)\n"
    "  --write-metadata FILE  write the metadata document to FILE and exit\n"
    "  --duration S        stop after S seconds (default: until SIGINT/SIGTERM)\n"
    "  --late-signal ID:MS   signal ID's times lag MS more than the others'\n"
    "  --skip-signal ID:N    signal ID is left out of every Nth data packet\n"
    "  --flag-signal ID:F    signal ID carries state flags F (1..127)\n"
    "  --stop-signal ID:MS   signal ID is left out once data has flowed for MS\n"
    "  --stop-device N:MS    every signal of device N (1..devices) is left out likewise\n"
    "                      (signal IDs are 1..points, the runtime IDs of the first cache)\n"
    "\n"
    "subscribe options:\n"
    "  --connections N     connections to open (or to accept with --reverse-listen)\n"
    "  --duration S        stop after S seconds (default: until the publisher closes)\n"
    "  --connect-wait S    retry a refused connect (or wait for a reverse connection)\n"
    "                      for S seconds (default 10)\n"
    "  --encoding E        utf8 | utf16le | utf16be: the session's text encoding (default utf8)\n"
    "  --no-gzip           clear the GZip bit and the compress bits of the modes\n"
    "  --tssc              ask for TSSC (compressed) data instead of compact\n"
    "  --no-metadata       send no MetadataRefresh\n"
    "  --metadata-filter TEXT  filter text of the MetadataRefresh\n"
    "  --udp-port N        ask for a UDP data channel on port N, bind it and count what arrives\n"
    "  --resubscribe-after S  send Subscribe again after S seconds\n"
    "  --reverse-listen ADDR:PORT  listen there and let the publisher dial in\n"
    "\n"
    "Both roles print a JSON summary on standard output when they end:\n"
    "  {\"frames\": {\"0x80\": n, ...}, \"dataPackets\": n, \"measurements\": n, \"bytes\": n, \"connections\": n}\n"
    "  and \"udpDatagrams\": n before the brace where a UDP data channel carried any\n";

// Exits with status 2, so a script can tell a bad command line from a failure to listen or
// connect, which returns 1. Because it never returns, callers go straight on after a check without
// an else branch.
[[noreturn]] void usageError(const std::string& msg) {
    std::fprintf(stderr, "sttp-sim: %s\n\n%s", msg.c_str(), usageText);
    std::exit(2);
}

// The whole text must be consumed, so "10x" fails at the 'x'. Negative numbers fail the range
// test, and so do "nan" and "inf", which strtod itself accepts. Exponents work: "1e3" gives 1000.
// The upper limit of 1e15 also matters to number(), which casts the result to int64_t.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && out >= 0 && out < 1e15;
}

// Reads every numeric option through a double, then narrows it to T or ends the program with a
// usage error. Callers therefore only have to check limits tighter than the type's own.
template <typename T>
T number(const std::string& opt, const std::string& text) {
    double v = 0;
    if (!parseNumber(text, v)) usageError("invalid value for " + opt + ": \"" + text + "\"");
    if constexpr (std::is_integral_v<T>) {
        // The round trip through int64_t detects fractions: 2.5 becomes 2, which differs, while
        // 1e3 stays 1000 and passes. parseNumber has already kept v below 1e15, so that cast
        // cannot overflow. The second test stops values too large for T, such as 5000000000 for a
        // uint32_t.
        if (v != static_cast<double>(static_cast<int64_t>(v)) || v > static_cast<double>(std::numeric_limits<T>::max()))
            usageError("invalid value for " + opt + ": \"" + text + "\"");
    }
    return static_cast<T>(v);
}

bool takesValue(const std::string& name) {
    for (const char* flag : {"--burst", "--help", "-h", "--never-cache-index", "--no-gzip", "--mixed-endian-guids", "--cipher-keys",
                             "--tssc", "--no-metadata"})
        if (name == flag) return false;
    return true;
}

TextEncoding encodingArg(const std::string& value) {
    if (value == "utf8") return TextEncoding::Utf8;
    if (value == "utf16le") return TextEncoding::Utf16LE;
    if (value == "utf16be") return TextEncoding::Utf16BE;
    usageError("--encoding takes utf8, utf16le or utf16be");
}

bool isHelp(const std::string& name) { return name == "--help" || name == "-h"; }

// Splits "--name=value" and "--name value" forms into (name, value) pairs.
struct Args {
    std::vector<std::string> items;
    // Index of the next unread item. It only moves forward, by one for a lone option or
    // "--name=value" and by two for "--name value".
    size_t i = 0;
    // Returns false only when the items are used up. A missing value is not an error here:
    // hasValue stays false and the caller decides, since some options need none.
    bool next(std::string& name, std::string& value, bool& hasValue, bool wantsValue) {
        if (i >= items.size()) return false;
        name = items[i++];
        hasValue = false;
        auto eq = name.find('=');
        // Splits at the first '=', so a value may itself contain further '=' signs. Only names
        // starting with "--" are split.
        if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        } else if (wantsValue && i < items.size()) {
            // The item is taken whatever it looks like: in "--rate --burst" the value becomes
            // "--burst", which number() then rejects.
            value = items[i++];
            hasValue = true;
        }
        return true;
    }
    // The next option, taking a value from the following item when the option has one.
    bool nextOption(std::string& name, std::string& value, bool& hasValue) {
        if (i >= items.size()) return false;
        // The name has to be known before next() runs, because it decides whether the following
        // item belongs to this option. Cutting at '=' makes "--rate=50" look up as "--rate";
        // without an '=' find returns npos and substr keeps the whole item.
        const std::string& peek = items[i];
        return next(name, value, hasValue, takesValue(peek.substr(0, peek.find('='))));
    }
};

// Called before any worker thread starts, so the handlers are in place for the whole run.
void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: blocked waits return and notice the flag
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process before the summary is printed.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrova::sim;
    using kestrova::Error;
    if (argc < 2) usageError("missing role");
    std::string role = argv[1];
    if (role == "--help" || role == "-h" || role == "help") {
        std::fputs(usageText, stdout);
        return 0;
    }
    Args args;
    for (int k = 2; k < argc; ++k) args.items.emplace_back(argv[k]);
    installSignals();

    std::string name, value;
    bool hasValue = false;
    if (role == "publish") {
        PublishOptions o;
        bool haveListen = false;
        std::string writeMetadata;
        while (args.nextOption(name, value, hasValue)) {
            if (isHelp(name)) {
                std::fputs(usageText, stdout);
                return 0;
            }
            if (name == "--burst") {
                o.burst = true;
                continue;
            }
            if (name == "--cipher-keys") {
                o.cipherKeys = true;
                continue;
            }
            if (name == "--never-cache-index" || name == "--no-gzip" || name == "--mixed-endian-guids") {
                if (name == "--never-cache-index") o.neverCacheIndex = true;
                if (name == "--no-gzip") o.noGzip = true;
                if (name == "--mixed-endian-guids") o.mixedEndianGuids = true;
                continue;
            }
            if (!hasValue) usageError("missing value for " + name);
            if (name == "--listen") {
                o.listen = value;
                haveListen = true;
            } else if (name == "--reverse-connect") {
                o.reverseConnect = value;
            } else if (name == "--write-metadata") {
                writeMetadata = value;
            } else if (name == "--devices") {
                o.devices = number<uint32_t>(name, value);
                if (o.devices == 0 || o.devices > 100'000) usageError("--devices must be 1..100000");
            } else if (name == "--encoding") {
                o.encoding = encodingArg(value);
            } else if (name == "--utf16-bom") {
                if (value != "yes" && value != "no") usageError("--utf16-bom takes yes or no");
                o.utf16Bom = value == "yes";
            } else if (name == "--connect-wait") {
                o.connectWaitS = number<double>(name, value);
                if (!(o.connectWaitS >= 0 && o.connectWaitS <= 86400)) usageError("--connect-wait must be 0..86400");
            } else if (name == "--format") {
                if (value == "compact11") o.format = DataFormat::Compact11;
                else if (value == "compact13") o.format = DataFormat::Compact13;
                else if (value == "compact17") o.format = DataFormat::Compact17;
                else if (value == "tssc") o.format = DataFormat::Tssc;
                else usageError("unknown format \"" + value + "\"");
            } else if (name == "--rate") {
                o.rate = number<double>(name, value);
                if (o.rate <= 0) usageError("--rate must be above 0 (use --burst for no limit)");
            } else if (name == "--points") {
                o.points = number<uint32_t>(name, value);
                if (o.points == 0 || o.points > 1'000'000) usageError("--points must be 1..1000000");
            } else if (name == "--lag-ms") {
                o.lagMs = number<int64_t>(name, value);
            } else if (name == "--udp-split") {
                o.udpSplit = number<uint32_t>(name, value);
                if (o.udpSplit == 0 || o.udpSplit > 1000) usageError("--udp-split must be 1..1000");
            } else if (name == "--udp-pad") {
                o.udpPadBytes = number<uint32_t>(name, value);
                if (o.udpPadBytes > 60000) usageError("--udp-pad must be 0..60000");
            } else if (name == "--cache-index") {
                if (value == "0") o.cacheIndex = CacheIndexMode::Zero;
                else if (value == "1") o.cacheIndex = CacheIndexMode::One;
                else if (value == "alt") o.cacheIndex = CacheIndexMode::Alternate;
                else usageError("--cache-index takes 0, 1 or alt");
            } else if (name == "--reset-every") {
                o.resetEvery = number<uint32_t>(name, value);
            } else if (name == "--extras-every") {
                o.extrasEvery = number<uint32_t>(name, value);
            } else if (name == "--start-delay-ms") {
                o.startDelayMs = number<int64_t>(name, value);
            } else if (name == "--base-lead-ms") {
                o.baseLeadMs = number<int64_t>(name, value);
            } else if (name == "--subscribe-wait-ms") {
                o.subscribeWaitMs = number<int64_t>(name, value);
            } else if (name == "--duration") {
                o.durationS = number<double>(name, value);
            } else if (name == "--late-signal" || name == "--skip-signal" || name == "--flag-signal" ||
                       name == "--stop-signal" || name == "--stop-device") {
                const auto colon = value.find(':');
                if (colon == std::string::npos) usageError(name + " takes ID:VALUE");
                PublishOptions::SignalFault f;
                f.id = number<uint32_t>(name, value.substr(0, colon));
                f.value = number<int64_t>(name, value.substr(colon + 1));
                if (f.id == 0) usageError(name + ": signal IDs start at 1");
                if (name == "--late-signal") o.lateSignal = f;
                if (name == "--skip-signal") {
                    if (f.value < 2) usageError("--skip-signal: N must be at least 2");
                    o.skipSignal = f;
                }
                if (name == "--flag-signal") {
                    if (f.value < 1 || f.value > 127) usageError("--flag-signal: flags must be 1..127");
                    o.flagSignal = f;
                }
                if (name == "--stop-signal") o.stopSignal = f;
                if (name == "--stop-device") o.stopDevice = f;
            } else {
                usageError("unknown option " + name);
            }
        }
        if (!writeMetadata.empty()) {
            const Bytes doc = metadataDocument(catalogueFor(o), o.encoding, o.utf16Bom, !o.noGzip);
            std::FILE* f = std::fopen(writeMetadata.c_str(), "wb");
            const bool ok = f && std::fwrite(doc.data(), 1, doc.size(), f) == doc.size();
            if (f && std::fclose(f) != 0) f = nullptr;
            if (!ok || !f) {
                std::fprintf(stderr, "sttp-sim: cannot write %s: %s\n", writeMetadata.c_str(), std::strerror(errno));
                return 1;
            }
            return 0;
        }
        if (!haveListen && o.reverseConnect.empty()) usageError("publish needs --listen ADDR:PORT or --reverse-connect ADDR:PORT");
        if (haveListen && !o.reverseConnect.empty()) usageError("--listen and --reverse-connect exclude each other");
        Publisher pub(o);
        if (Error e = pub.open()) {
            std::fprintf(stderr, "sttp-sim: %s\n", e.str().c_str());
            return 1;
        }
        if (o.reverseConnect.empty())
            std::fprintf(stderr, "sttp-sim: publishing on port %u\n", pub.port());
        else
            std::fprintf(stderr, "sttp-sim: publishing to a subscriber at %s\n", o.reverseConnect.c_str());
        Summary s = pub.run(gStop);
        std::printf("%s\n", s.toJson().c_str());
        std::fflush(stdout);
        if (pub.error()) {
            std::fprintf(stderr, "sttp-sim: %s\n", pub.error().str().c_str());
            return 1;
        }
        return 0;
    }
    if (role == "subscribe") {
        SubscribeOptions o;
        bool haveConnect = false;
        while (args.nextOption(name, value, hasValue)) {
            if (isHelp(name)) {
                std::fputs(usageText, stdout);
                return 0;
            }
            if (name == "--no-gzip" || name == "--tssc" || name == "--no-metadata") {
                if (name == "--no-gzip") o.modes.gzip = false;
                if (name == "--tssc") o.modes.tssc = true;
                if (name == "--no-metadata") o.metadata = false;
                continue;
            }
            if (!hasValue) usageError("missing value for " + name);
            if (name == "--connect") {
                o.connect = value;
                haveConnect = true;
            } else if (name == "--reverse-listen") {
                o.reverseListen = value;
            } else if (name == "--encoding") {
                o.modes.encoding = encodingArg(value);
            } else if (name == "--metadata-filter") {
                o.metadataFilter = value;
            } else if (name == "--udp-port") {
                o.udpPort = number<uint16_t>(name, value);
                if (*o.udpPort == 0) usageError("--udp-port must be 1..65535");
            } else if (name == "--resubscribe-after") {
                o.resubscribeAfterS = number<double>(name, value);
                if (o.resubscribeAfterS <= 0) usageError("--resubscribe-after must be above 0");
            } else if (name == "--connections") {
                o.connections = number<uint32_t>(name, value);
                if (o.connections == 0 || o.connections > 10000) usageError("--connections must be 1..10000");
            } else if (name == "--duration") {
                o.durationS = number<double>(name, value);
            } else if (name == "--connect-wait") {
                o.connectWaitS = number<double>(name, value);
                if (!(o.connectWaitS >= 0 && o.connectWaitS <= 86400)) usageError("--connect-wait must be 0..86400");
            } else {
                usageError("unknown option " + name);
            }
        }
        if (!haveConnect && o.reverseListen.empty()) usageError("subscribe needs --connect ADDR:PORT or --reverse-listen ADDR:PORT");
        if (haveConnect && !o.reverseListen.empty()) usageError("--connect and --reverse-listen exclude each other");
        if (!o.reverseListen.empty())
            o.onListening = [](uint16_t port) {
                std::fprintf(stderr, "sttp-sim: waiting for a publisher on port %u\n", port);
            };
        Summary s;
        const Error err = runSubscriber(o, gStop, s);
        std::printf("%s\n", s.toJson().c_str());
        std::fflush(stdout);
        if (err) {
            std::fprintf(stderr, "sttp-sim: %s\n", err.str().c_str());
            return 1;
        }
        return 0;
    }
    usageError("unknown role \"" + role + "\"");
}
