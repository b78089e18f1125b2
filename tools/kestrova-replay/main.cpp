// kestrova-replay <file.pcap> <port>[,<port>...]: checks a captured STTP stream offline.
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <iostream>
#include <string>

#include "record/ports.hpp"
#include "tools/kestrova-replay/replay.hpp"

int main(int argc, char** argv) {
    using namespace kestrova;
    ReplayOptions o;
    int pos = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "Usage: %s [--flows] [--signals] [--no-flush] <file.pcap> <port>[,<port>...]\n"
                "Drives the monitor's pipeline from a capture file and prints the STTP message lines,\n"
                "latency samples and, at the end, the pipeline counters (STATS line).\n"
                "  --flows     also print the forwarded TCP flow records and state texts\n"
                "  --signals   at the end, print each direction's signals by ID with their names\n"
                "  --no-flush  at the end of the file, keep back data still held behind a gap\n",
                argv[0]);
            return 0;
        } else if (a == "--flows") {
            o.flows = true;
        } else if (a == "--signals") {
            o.signals = true;
        } else if (a == "--no-flush") {
            o.flushAtEnd = false;
        } else if (pos == 0) {
            o.path = a;
            ++pos;
        } else if (pos == 1) {
            if (kestrova::Error err = parsePortList(a, o.ports)) {
                std::fprintf(stderr, "%s\n", err.str().c_str());
                return 1;
            }
            o.port = o.ports.front();
            ++pos;
        }
    }
    if (pos < 2) {
        std::fprintf(stderr, "Usage: %s [--flows] [--signals] [--no-flush] <file.pcap> <port>[,<port>...]\n", argv[0]);
        return 1;
    }
    ReplayResult r;
    const kestrova::Error err = runReplay(o, std::cout, r);
    std::cout.flush();
    if (err) {
        std::fprintf(stderr, "replay: %s\n", err.str().c_str());
        return 1;
    }
    // Skip static destructors: the pipeline's process-wide frame channel is shared.
    std::fflush(stdout);
    _exit(0);
}
